#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OskoMtpUtil.h"

namespace osko {
class Worker;
}

// A phone's DeviceInfo dataset as the fast connection reads it (the MTP library's record).
using MtpDeviceInfoDataset = IMtpDeviceInfo;

// The USB fast connection: a phone plugged in over USB is asked over MTP whether it offers the
// fast connection (the vendor operation 0xEA78 among its operations); one that does is recorded
// and, when the PC suite runs and neither it nor the Worker is connecting a device of the same
// type, and (for an arrival) the user agreed in the suite's prompt, gets the PC's verify string as
// that operation's data. The suite installed but not running: a toast instead. No PC client is
// started or told on this road.
//
// Attempts take turns: each runs alone from its phone's open to its close, with its own prompt,
// so the verify string goes only to the phone whose prompt the user confirmed. They run on one
// thread of their own, queued (at most kMaxQueued, one per phone), and the service's stop cancels
// them and joins that thread.
class UsbFastConnection {
public:
    static constexpr std::uint16_t MtpFastConnectOperation = 0xEA78;
    static constexpr std::uint16_t kGetDeviceInfo = 0x1001;
    static constexpr std::uint16_t kResponseOk = 0x2001;
    static constexpr std::size_t kMaxQueued = 16;

    // One attempt, run at once on the calling thread (after the attempt under way, if any): true
    // only when the phone accepted the verify string.
    static bool connctPhone(const std::string& deviceId, osko::Worker* worker, bool showPrompt);

    // ---- the attempts' queue ----
    // Queues an attempt for the phone; false (and logged) when attempts are stopped, the phone's
    // attempt is queued already or the queue is full.
    static bool startAttempt(const std::string& deviceId, osko::Worker* worker, bool showPrompt);
    // The phone's MTP interface left: its record goes, its queued attempt is dropped and one under
    // way is cancelled (it sends nothing more).
    static void deviceRemoved(const std::string& deviceId);
    // Cancels every attempt, closes the prompt, joins the attempts' thread and forgets the phones
    // recorded; later attempts are refused until resumeAttempts().
    static void stopAttempts();
    static void resumeAttempts();
    // No attempt queued or under way (tests wait for it).
    static bool attemptsIdle();

    // ---- mtpDevice: the phones plugged in that offer the fast connection ----
    static std::map<std::string, bool> mtpDevice();
    // The one phone that offers it, with how many do (the "usbFastConnect" command).
    static std::size_t mtpDeviceCount(std::string* onlyId);

    // ---- what the attempts are made of ----
    // The dataset read as far as the data holds (nothing past length); `complete` says whether all
    // fields were there.
    static MtpDeviceInfoDataset parseDeviceInfo(const std::uint8_t* data, int length);
    // An MTP String / an array of UINT16 at position (advanced past it); false, position kept,
    // when the data ends inside it. The array's count is checked against the bytes left.
    static bool readMtpString(const std::uint8_t* data, int length, int& position, std::string& out);
    static bool readMtpUint16Array(const std::uint8_t* data, int length, int& position,
                                   std::vector<std::uint16_t>& out);
    // "phone", or "pad" when the model holds "PAD" or "DPD" in any letter case.
    static std::string deviceType(const std::string& model);
    // {"accountName":...,"deviceName":...} of the PC suite's account and the computer name.
    static std::string getPcInfoStr();
    // The same from given names, JSON-escaped and shortened (whole characters, the longer name
    // first) until the verify string made from it fits one MTP String.
    static std::string pcInfoStrFor(std::string accountName, std::string deviceName);
    // The signed-in account of the PC suite's "Config.db" (more than 6 bytes: head, "****", tail),
    // its open id and storage folder (left as passed when nothing matches).
    static void readTarnboxUserInfo(std::string& account, std::string& openId, std::string& storageDir);
    // The operation's data: the text as an MTP String (count byte, UTF-16LE units, terminator).
    static std::vector<std::uint8_t> mtpStringData(const std::string& text);

    // The longest pcInfoStr: the verify string adds 88 characters, an MTP String holds 254 units.
    static constexpr std::size_t kMaxPcInfoUnits = 254 - 88;
    static constexpr std::size_t kMaxPcInfoBytes = 255;
};

// pcInfoStr, "#####", the local time as 14 digits, "#####", and the SHA-256 (64 lower-case hex
// digits) of the time followed by the phone's vendor extension, manufacturer, model, version and
// serial number texts. Empty when the digest cannot be made.
std::string getVerifyInfo(const MtpDeviceInfoDataset& dataset, const std::string& pcInfoStr);
