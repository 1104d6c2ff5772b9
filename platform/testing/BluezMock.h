#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DbusTestBus.h"

namespace sdbus {
class Variant;
}

namespace platform::testing {

// python3-dbusmock's BlueZ ("bluez5") on a test bus, with what the template lacks added through
// dbusmock's own interface, so that its objects behave as BlueZ and a phone do:
// - adapters with an LEAdvertisingManager1 that reads the registered advertisement back from the
//   process that registered it (as bluetoothd does) and can be told to refuse or to hold a
//   registration; announced, and removed, in the steps and the order bluetoothd uses; whose radio
//   going off with an advertisement registered ends the mock as it ends bluetoothd 5.66; with
//   discovery sessions of each client,
//   refused while the radio is off (NotReady) and for a client that holds one (InProgress), all
//   dropped when the radio goes off (bluez src/adapter.c);
//   with the experimental ConnectDevice only when asked for;
// - a ProfileManager1 that keeps the registered profiles, and devices whose ConnectProfile hands
//   the registered client profile one end of a socket pair (NewConnection), as a phone accepting
//   the PC's RFCOMM connection would;
// - phones that advertise manufacturer data (ManufacturerData and RSSI in PropertiesChanged, heard
//   only while the radio is on and some client discovers, as BlueZ hears what the controller's
//   scan reports) and
//   offer a GATT service whose write characteristic answers every write with texts notified on
//   the notify characteristic (Value in PropertiesChanged, after the write's answer), as the
//   maker's phones answer the PC; Connect brings the link up and makes the GATT objects as BlueZ
//   discovers them (bluez src/device.c, src/gatt-client.c), then ServicesResolved.
class BluezMock {
public:
    explicit BluezMock(DbusTestBus& bus);

    DbusTestBus& bus() { return bus_; }

    // ---- adapters ----
    // An adapter object (LE roles, LE advertising); its path. address: "" keeps the template's
    // ("00:01:02:03:04:05" for hci0). announced: the steps (comma-separated) by which BlueZ
    // announces it in this call, as bluetoothd can: "object" (Adapter1, radio off) or
    // "powered-object" (radio on), either alone or with "+manager" (LEAdvertisingManager1 in the
    // same InterfacesAdded); "manager" (LEAdvertisingManager1 alone, which bluetoothd adds once the
    // controller answered its advertising features); "power" (Powered true, as AutoEnable switches
    // it on). By default whole and powered; the remaining steps follow with announceAdapter. Until
    // its manager is announced a registration is refused as a method the object lacks.
    std::string addAdapter(const std::string& name = "hci0", const std::string& address = "",
                           const std::string& announced = "powered-object+manager");
    void announceAdapter(const std::string& adapterPath, const std::string& step);
    // The adapter leaves as bluetoothd removes it: its devices; its advertising manager, then
    // Release of each advertisement there and "Failed to complete registration" for one being
    // registered; Adapter1 last.
    void removeAdapter(const std::string& name = "hci0");
    // The next registration of an advertisement is taken but not answered (bluetoothd waiting for
    // the controller) until the adapter is removed; whether one is held now.
    void holdRegistration(const std::string& adapterPath);
    bool holdsRegistration(const std::string& adapterPath);
    // BlueZ's DiscoverableTimeout ran out: Discoverable false.
    void discoverableTimesOut(const std::string& adapterPath);
    // The adapter offers BlueZ's experimental ConnectDevice (bluetoothd run with -E).
    void offerConnectDevice(const std::string& adapterPath);
    // Changes properties of an object with PropertiesChanged (booleans, texts).
    void update(const std::string& path, const std::string& interface, const std::map<std::string, sdbus::Variant>& props);
    // Someone else switches the radio (PropertiesChanged of Powered). Off while an advertisement
    // is registered ends the mock's BlueZ, as it ends bluetoothd 5.66.
    void setPowered(const std::string& adapterPath, bool on);
    // The manufacturer data of the advertisements registered with the adapter now, by company.
    std::map<std::uint16_t, std::vector<std::uint8_t>> advertised(const std::string& adapterPath);
    // Paths of the advertisements registered with the adapter now.
    std::vector<std::string> advertisements(const std::string& adapterPath);
    // BlueZ removes a registered advertisement by itself and tells its owner (Release), as it does
    // when the adapter goes.
    void releaseAdvertisement(const std::string& adapterPath, const std::string& path);
    // The controller goes down while the next advertisement is registered: Powered false is
    // signalled and the registration refused ("Failed to register advertisement").
    void refuseAsPoweredDown(const std::string& adapterPath);
    // The next advertisement is registered, but its caller hears a time-out: a busy bluetoothd
    // answering after the caller stopped waiting.
    void answerAdvertisementLate(const std::string& adapterPath);
    // The radio goes off while the next SetDiscoveryFilter is handled: Powered false is signalled
    // (the discovery sessions go with it) and the call refused as the radio is off (NotReady).
    void refuseDiscoveryAsPoweredDown(const std::string& adapterPath);
    // The next StartDiscovery makes its session, but its caller hears a time-out (a busy bluetoothd).
    void answerDiscoveryLate(const std::string& adapterPath);
    // The next registrations of advertisements are refused with this error (empty name: accepted).
    void refuseAdvertisements(const std::string& adapterPath, const std::string& errorName,
                              const std::string& message = "refused");

    // ---- phones ----
    // The phone at address advertises one manufacturer data item from now on; BlueZ hears it while
    // the radio is on and something discovers (a device object appears with its first
    // advertisement heard; one not heard is made as BlueZ's record of a phone met before, without
    // RSSI). Its device path.
    std::string advertise(const std::string& adapterName, const std::string& address, std::uint16_t company,
                          const std::vector<std::uint8_t>& payload, std::int16_t rssi = -60);
    struct GattPhone {
        std::string device, service, notify, write, cancel;
    };
    // The phone's GATT service with its notify, write and cancel characteristics (UUIDs in
    // BlueZ's lower-case form). BlueZ makes their objects when the first Connect discovers the
    // services; resolvedBefore: a bonded phone's, there from BlueZ's cache already.
    GattPhone addGattPhone(const std::string& devicePath, const std::string& serviceUuid,
                           const std::string& notifyUuid, const std::string& writeUuid, const std::string& cancelUuid,
                           bool resolvedBefore = false);
    // BlueZ signals the phone's ServicesResolved before the InterfacesAdded of the GATT objects it
    // resolved, which it sends only before its next answer to a call (as a busy bluetoothd whose
    // record of the device was already waiting to be signalled does).
    void announceServicesLate(const std::string& devicePath);
    // What the write characteristic answers each write with, notified in order (while the PC
    // has notifications on).
    void setReplies(const GattPhone& phone, const std::vector<std::string>& replies);
    // Values written to a characteristic, oldest first, and the "type" option of each.
    std::vector<std::string> writes(const std::string& characteristicPath);
    std::vector<std::string> writeTypes(const std::string& characteristicPath);
    // The phone notifies a value on the characteristic (whether or not notifications are on).
    void notify(const std::string& characteristicPath, const std::string& value);
    // The phone stops advertising.
    void stopAdvertising(const std::string& adapterName, const std::string& address);
    // The phone drops the link (Connected false).
    void dropLink(const std::string& devicePath);

    // ---- profiles and RFCOMM ----
    struct Profile {
        std::string owner, path, uuid;
        std::map<std::string, sdbus::Variant> options;
    };
    // The profiles registered now.
    std::vector<Profile> profiles();
    // A phone opens the PC's service of this UUID: BlueZ hands the registered profile one end of a
    // socket pair (NewConnection); the phone's end, which the caller owns.
    int incomingPhone(const std::string& devicePath, const std::string& uuid);
    // BlueZ hands the profile of this UUID a descriptor that is no stream socket (kind "pipe" or
    // "datagram"); the D-Bus error the profile answered with, empty when it took it.
    std::string incomingOther(const std::string& devicePath, const std::string& uuid, const std::string& kind);
    // BlueZ asks the profile of this UUID to let the device go (RequestDisconnection).
    void requestDisconnection(const std::string& devicePath, const std::string& uuid);
    // The next ConnectProfile of the device fails with this error (empty name: accepts).
    void failConnectProfile(const std::string& devicePath, const std::string& errorName, const std::string& message);
    // The phone's end of the device's last RFCOMM link: what it read (waits up to 5 s for bytes;
    // empty when the PC closed it) and writing to it.
    std::string phoneReads(const std::string& devicePath);
    void phoneWrites(const std::string& devicePath, const std::string& bytes);

    // ---- what was called ----
    // How often method was called on the object, and the arguments of each call, oldest first.
    int calls(const std::string& path, const std::string& method);
    std::vector<std::vector<sdbus::Variant>> callArguments(const std::string& path, const std::string& method);
    // Sets a Python attribute of a mock object (scripting the mock's own code).
    void setAttribute(const std::string& path, const std::string& name, const sdbus::Variant& value);

private:
    void addMethod(const std::string& path, const std::string& interface, const std::string& name,
                   const std::string& in, const std::string& out, const std::string& code);

    DbusTestBus& bus_;
    std::set<std::string> phones_;  // device objects already made to answer as phones
};

}  // namespace platform::testing
