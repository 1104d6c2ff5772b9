#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/guid.h"
#include "platform/rfcomm.h"
#include "platform/sim_usb_bus.h"

namespace platform::sim {

class SimWorld;

// How a scripted phone answers the PC on one road. A field of the phone, not code of its own.
enum class SimPhoneBehaviour {
    Accepts,  // answers and joins the network the PC offers
    Busy,     // answers that it is busy with another connection
    Refuses,  // the user on the phone says no (classic: the phone leaves after the version exchange)
    Silent,   // takes the PC's request and never answers
};

// A phone heard on the simulated air that answers the BLE connect flow over GATT.
struct SimBlePhoneScript {
    BluetoothAddress address = 0;
    std::uint16_t companyId = 0xFFFF;
    std::vector<std::uint8_t> advertisement;  // the manufacturer payload after the company id
    std::vector<std::uint8_t> scanResponse;   // empty: none
    std::chrono::milliseconds every{500};     // one packet (and scan response) this often
    Guid service;                             // the GATT service the phone offers
    std::string ip = "192.168.137.20";        // the address it reports once it joined
    std::chrono::milliseconds replyDelay{0};  // before each answer
    SimPhoneBehaviour behaviour = SimPhoneBehaviour::Accepts;
};

// A phone that opens the PC's RFCOMM service and runs the classic dialogue.
struct SimClassicPhoneScript {
    BluetoothAddress address = 0;
    Guid pcService;                            // the PC's service the phone opens
    std::chrono::milliseconds opensAfter{1000};  // after the world starts; retried while the PC offers none
    int appsource = 3;                         // 1 PC suite, 2 share client, 3 product client
    int version = 1;                           // 1 asks for the hotspot, 2 for a Wi-Fi Direct group
    int deviceType = 0;                        // 0 phone, 1 pad
    std::string hostname = "osko phone";
    std::string username;
    std::string openId;
    std::string ip = "192.168.137.20";
    SimPhoneBehaviour behaviour = SimPhoneBehaviour::Accepts;
    // Told the PC is busy with another phone, the phone goes; with asks left, its user asks again
    // after a pause, as one does when a phone says the PC is busy.
    int asksAgainWhenBusy = 0;
    std::chrono::milliseconds askAgainAfter{2000};
};

// A phone on the LAN: its adverts to the discovery group and its own TCP port that answers the
// PC's connect requests.
struct SimLanPhoneScript {
    std::string address;                      // the phone's own IPv4 address on this machine
    std::string group = "239.255.255.250";
    std::uint16_t ssdpPort = 2200;
    std::uint16_t lanPort = 10191;
    std::string advert;                       // the advert's JSON text
    std::chrono::milliseconds every{2000};
    SimPhoneBehaviour behaviour = SimPhoneBehaviour::Accepts;
};

// A phone plugged into the PC's USB bus: its MTP interface answers as the maker's phones do, and
// with USB debugging on its debug interface comes along. What the fast connection's answer is
// follows the behaviour: accepts OK, busy DeviceBusy, refuses AccessDenied, silent none at all.
struct SimUsbPhoneScript {
    SimUsbDevice device;                            // place on the bus, ids, product name, interfaces
    std::chrono::milliseconds pluggedInAfter{1000};  // after the world starts
    std::optional<std::chrono::milliseconds> unplugAfter;  // after it was plugged in; none: stays
    // A file whose appearance is the user pulling the phone out (when it is in) and plugging it in
    // again; the phone takes the file away (a regular file of the world's own account only, in a
    // folder that openWorldFileFolder takes).
    std::optional<std::filesystem::path> plugAgainFile;
    bool fastConnection = true;                     // lists and runs the fast connection's operation
    // Its DeviceInfo texts.
    std::string manufacturer = "osko";
    std::string model = "Sim Phone";
    std::string deviceVersion = "1.0";
    std::string serialNumber = "SIM0001";
    std::string vendorExtensionDesc = "microsoft.com: 1.0; android.com: 1.0;";
    SimPhoneBehaviour behaviour = SimPhoneBehaviour::Accepts;
};

// A phone the PC remembers from the connection center's list: it listens on its own address for
// the PC's pre-connect channel, answers the PC's device-info request with its account's open id,
// may ask the PC to connect, and answers the PC's connect requests on that channel.
struct SimRememberedPhoneScript {
    std::string address;                      // the phone's own IPv4 address on this machine ("localInet")
    std::uint16_t port = 10191;               // where it listens: the PC's LAN port setting
    std::string openId;                       // its account's open id, which the PC checks
    std::optional<std::chrono::milliseconds> asksAfter;  // after the handshake; none: never asks
    std::chrono::milliseconds replyDelay{0};  // before each answer to a connect request
    SimPhoneBehaviour behaviour = SimPhoneBehaviour::Accepts;
};

// One phone of the world file with what it does on each road it takes.
struct SimPhoneScript {
    std::string name;
    std::optional<SimBlePhoneScript> ble;
    std::optional<SimClassicPhoneScript> classic;
    std::optional<SimLanPhoneScript> lan;
    std::optional<SimUsbPhoneScript> usb;
    std::optional<SimRememberedPhoneScript> remembered;
};

// The world file's phones, each played by a thread of its own from start() until stop() (the
// world stops them before its areas go). What the phones receive from the PC goes, one JSON
// object a line, to the report file when one is set: {"phone", "road", "what", "value", "atUs"}
// ("atUs": when, in microseconds since 1970 by the system clock), with the secrets the PC hands
// over (network passphrases, open ids, tokens, verify strings) replaced by "***".
class SimScriptedPhones {
public:
    static constexpr std::size_t kMaxPhones = 16;

    explicit SimScriptedPhones(SimWorld& world) : world_(world) {}
    ~SimScriptedPhones() { stop(); }
    SimScriptedPhones(const SimScriptedPhones&) = delete;
    SimScriptedPhones& operator=(const SimScriptedPhones&) = delete;

    // False (and nothing added) once kMaxPhones are there or the phones run.
    bool add(SimPhoneScript phone);
    // The file that receives the report: judged now (its folder must be one openWorldFileFolder
    // takes; what stands at its name a regular file of this process's account with one name),
    // opened by start() (created 0600, no link followed, appended to). Each run begins its lines
    // with {"run": "started", "time": <local time>, "pid": <this process>}. False with the reason.
    bool setReportFile(const std::filesystem::path& file, std::string& error);
    // The phones begin to act, and the report file is opened: once the run knows that it starts,
    // for nothing of the world may touch a file before. Empty, or why the report is not written
    // (the phones play all the same). Once only; nothing after stop().
    std::string start();
    void stop();

    std::size_t size() const;
    // The report lines so far (also kept when no file is set).
    std::vector<std::string> report() const;

    // For the phones' threads.
    void record(const std::string& phone, const char* road, const char* what, const std::string& value);
    // Waits up to timeout unless the phones stop meanwhile; false once stopping.
    bool pause(std::chrono::milliseconds timeout);
    bool stopping() const { return stopping_.load(); }
    SimWorld& world() { return world_; }

private:
    static constexpr std::size_t kMaxReportLines = 4096;

    // Opens the report file (mutex_ held); empty, or why not.
    std::string openReport();

    SimWorld& world_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::vector<SimPhoneScript> phones_;
    std::vector<std::thread> threads_;
    std::filesystem::path reportFile_;
    int reportFd_ = -1;
    std::vector<std::string> report_;
};

// The folder of a file that the world names for its phones to take away or write (a plug-again
// request, the report): the descriptor (O_PATH) of the folder folderSafeFor takes for this
// process's account, for openat and unlinkat without following a link at the file's name; so a
// world never reaches a file through another account's link or in a folder another account can
// change. -1 otherwise (also for a path that is no absolute file name), with `why` when given.
int openWorldFileFolder(const std::filesystem::path& file, std::string* why);

// The advert text of the LAN discovery: the advert's JSON in Base64 under "compatGsonStr".
std::string lanAdvertDatagram(const std::string& advertJson);

}  // namespace platform::sim
