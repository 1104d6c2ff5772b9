/*
 * Plays the device end of usbfs for a simulated phone: plugging in builds USB descriptors, answers
 * a device node through umockdev's ioctl handler and adds the matching sysfs entries to the shared
 * testbed. Submitted URBs either finish at once (control and OUT) or wait in a queue (IN), and a
 * program collects them by reaping, which is also when the phone is asked for data to send. One
 * mutex guards the queues, claims and halts, because the umockdev worker thread and the test's
 * thread both reach them. Once the device is cut, its responder stays dead; plugging in again
 * makes a new one.
 */
#include "EmulatedUsbPhone.h"

// clang-format off
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
// clang-format on
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "UsbTestbed.h"
#include "platform/mtp_container.h"
#include "platform/utf.h"

namespace platform::testing::usbbed {
namespace {

constexpr std::uint16_t kBcdDevice = 0x0440;
constexpr std::uint8_t kMtpInterface = 0;
constexpr std::uint8_t kAdbInterface = 1;
// Bit 7 of an endpoint address gives the direction, so 0x81 and 0x01 are two separate pipes,
// endpoint 1 IN and endpoint 1 OUT. The submit path tests the same bit to decide whether an URB
// waits or finishes at once.
constexpr std::uint8_t kMtpIn = 0x81, kMtpOut = 0x01, kMtpEvents = 0x82, kAdbIn = 0x83, kAdbOut = 0x02;
// String descriptor indexes start at 1 because index 0 is reserved for the list of languages. The
// device and interface descriptors refer to these numbers, and the string table built in plug has
// to use the same ones.
constexpr std::uint8_t kStringMaker = 1, kStringProduct = 2, kStringSerial = 3, kStringMtp = 4, kStringAdb = 5;
// What a current kernel's usbfs offers.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// USB descriptors are little-endian: 0x0200 goes out as 00 02.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

struct Endpoint {
    std::uint8_t address;
    std::uint8_t attributes;  // 2 bulk, 3 interrupt
    std::uint16_t maxPacket;
    std::uint8_t interval;
};

// The single model of an interface: the binary descriptors, the sysfs text and the endpoint
// look-ups at run time are all derived from it, so a change here keeps the three in agreement.
struct Interface {
    std::uint8_t number;
    std::uint8_t cls, subclass, protocol;
    std::uint8_t nameIndex;
    std::string name;
    std::vector<Endpoint> endpoints;
};

// Interface numbers are fixed and do not depend on position: a phone with adb alone still shows
// interface 1, with no interface 0. The class triple FF/42/01 is the one by which adb interfaces
// are recognised.
std::vector<Interface> interfacesOf(const sim::SimUsbDevice& device) {
    std::vector<Interface> list;
    const auto packet = static_cast<std::uint16_t>(EmulatedUsbPhone::kPacketSize);
    if (device.mtp) {
        // The event pipe is the one interrupt endpoint. At high speed its interval of 6 means
        // 2^(6-1) = 32 microframes, or 4 ms, between polls.
        list.push_back({kMtpInterface, 0xFF, 0xFF, 0x00, kStringMtp, "MTP",
                        {{kMtpIn, 2, packet, 0}, {kMtpOut, 2, packet, 0}, {kMtpEvents, 3, 28, 6}}});
    }
    if (device.adb) {
        list.push_back({kAdbInterface, 0xFF, 0x42, 0x01, kStringAdb, "ADB Interface",
                        {{kAdbIn, 2, packet, 0}, {kAdbOut, 2, packet, 0}}});
    }
    return list;
}

// The 18 in the first byte is the descriptor's own length and has to match what is appended below:
// 2 + 2 + 4 + 2 + 2 + 2 + 4 bytes.
std::vector<std::uint8_t> deviceDescriptor(const sim::SimUsbDevice& device) {
    std::vector<std::uint8_t> d{18, 1};
    put16(d, 0x0200);  // USB 2.0
    d.insert(d.end(), {0, 0, 0, 64});  // class per interface; 64-byte control packets
    put16(d, device.vendorId);
    put16(d, device.productId);
    put16(d, kBcdDevice);
    d.insert(d.end(), {kStringMaker, kStringProduct, kStringSerial, 1});
    return d;
}

// Lays out the configuration header followed by each interface and, directly after it, that
// interface's endpoints, since a reader assigns endpoints to the interface they follow. The power
// byte 0xFA counts units of 2 mA, so it stands for 500 mA.
std::vector<std::uint8_t> configDescriptor(const std::vector<Interface>& interfaces) {
    std::vector<std::uint8_t> c{9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0xC0, 0xFA};
    for (const Interface& i : interfaces) {
        c.insert(c.end(), {9, 4, i.number, 0, static_cast<std::uint8_t>(i.endpoints.size()), i.cls, i.subclass,
                           i.protocol, i.nameIndex});
        for (const Endpoint& e : i.endpoints) {
            c.insert(c.end(), {7, 5, e.address, e.attributes});
            put16(c, e.maxPacket);
            c.push_back(e.interval);
        }
    }
    // The total length is known only now, so the two zero bytes of the header are filled in last,
    // low byte first. With MTP and adb both present it is 9 + (9 + 3*7) + (9 + 2*7) = 62 bytes.
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

std::vector<std::uint8_t> stringDescriptor(const std::string& text) {
    // The descriptor's length is a single byte that counts its two header bytes as well. 126
    // UTF-16 units give 2 + 252 = 254; one more would give 256 and wrap to 0. Longer text is cut,
    // possibly between the halves of a surrogate pair.
    const std::u16string units = utf::utf8ToUtf16Lossy(text).substr(0, 126);
    std::vector<std::uint8_t> s{static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
    for (char16_t u : units) put16(s, static_cast<std::uint16_t>(u));
    return s;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// One line of umockdev's description: a sysfs attribute, newline-terminated as the kernel's are.
std::string attribute(const std::string& name, const std::string& value) {
    // The description is read line by line, so a backslash or newline within the value has to be
    // escaped or it would be taken as syntax.
    std::string escaped;
    for (char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    // Two line ends with different jobs: the escaped one becomes part of the attribute's value,
    // the real one ends the description line.
    return "A: " + name + "=" + escaped + "\\n\n";
}

// Patterns may use fewer than three numbers, as printf ignores surplus arguments. They must
// consume unsigned values only, and a result beyond 63 characters is cut off.
std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
void onClientNotify(GObject* client, GParamSpec*, gpointer user);

// GLib calls this when a signal handler's closure goes away, so the heap-allocated smart pointer
// given as user data lives exactly as long as the connection. T must be the very type that was
// allocated.
template <typename T>
void deleteHolder(gpointer holder, GClosure*) {
    delete static_cast<T*>(holder);
}

}  // namespace

// The device's side of usbfs. Its requests come on umockdev's worker thread, one at a time; the
// test's thread scripts faults and cuts the device. The phone takes the PC's transfers (and may run
// a test's handler then) without this object's lock held.
class UsbResponder : public std::enable_shared_from_this<UsbResponder> {
public:
    UsbResponder(std::vector<Interface> interfaces, std::vector<std::uint8_t> descriptor, std::vector<std::uint8_t> config,
                 std::map<std::uint8_t, std::string> strings, std::shared_ptr<sim::SimMtpPhone> mtp)
        : interfaces_(std::move(interfaces)),
          device_(std::move(descriptor)),
          config_(std::move(config)),
          strings_(std::move(strings)),
          mtp_(std::move(mtp)) {}

    // URBs that were never reaped still own a reference to their umockdev data. An URB sits in one
    // of the two queues at a time, so none is released twice.
    ~UsbResponder() {
        for (Urb& u : inFlight_) g_object_unref(u.data);
        for (Urb& u : completed_) g_object_unref(u.data);
    }

    gboolean ioctl(UMockdevIoctlClient* client);
    void clientGone(UMockdevIoctlClient* client);

    // Takes the lock itself, and the mutex is not recursive: code that already holds it has to
    // call cutLocked instead.
    void cut() {
        std::lock_guard lock(mutex_);
        cutLocked();
    }
    void holdElsewhere(bool held) {
        std::lock_guard lock(mutex_);
        elsewhere_ = held;
    }
    void haltOn(std::optional<std::uint16_t> code) {
        std::lock_guard lock(mutex_);
        haltOn_ = code;
    }
    int clearedHalts() const {
        std::lock_guard lock(mutex_);
        return clearedHalts_;
    }
    bool mtpClaimed() const {
        std::lock_guard lock(mutex_);
        return claimedBy_.count(kMtpInterface) != 0;
    }

private:
    // Copied by value between the queues while the reference in data is counted once, so moving an
    // URB means adding it to one list and erasing it from the other. Whoever finally drops it must
    // unref data, which also ends the life of buffer.
    struct Urb {
        UMockdevIoctlData* data = nullptr;  // the submitted usbdevfs_urb (a reference held), buffer resolved
        UMockdevIoctlClient* client = nullptr;
        std::uint8_t type = 0;
        std::uint8_t endpoint = 0;
        std::uint8_t* buffer = nullptr;  // the local copy of the URB's buffer; null when empty
        std::size_t length = 0;
        std::size_t filled = 0;
        int status = 0;
    };

    // The TRUE tells umockdev that the request was handled here. Handlers return through this so
    // that a request gets its one answer together with that value.
    gboolean complete(UMockdevIoctlClient* client, long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    // Writes interfaceNumber only when the endpoint is found; on null the caller's value is
    // untouched. The pointer stays valid for the responder's lifetime because interfaces_ is
    // const.
    const Endpoint* endpoint(std::uint8_t address, std::uint8_t* interfaceNumber) const {
        for (const Interface& i : interfaces_) {
            for (const Endpoint& e : i.endpoints) {
                if (e.address == address) {
                    *interfaceNumber = i.number;
                    return &e;
                }
            }
        }
        return nullptr;
    }
    bool hasInterface(unsigned number) const {
        return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) { return i.number == number; });
    }

    // These two report 0 or a positive errno, which the callers turn into a result of -1 plus the
    // error. They expect mutex_ to be held already.
    int claimLocked(UMockdevIoctlClient* client, unsigned number);
    int releaseLocked(UMockdevIoctlClient* client, unsigned number);
    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // Despite their names, control and fill also run with mutex_ held, like the functions marked
    // Locked, so nothing they call may come back into this object's locking methods.
    void control(Urb& urb);
    void serviceInLocked();
    void fill(Urb& urb, bool& completed);
    void cutLocked();

    const std::vector<Interface> interfaces_;
    const std::vector<std::uint8_t> device_;
    const std::vector<std::uint8_t> config_;
    const std::map<std::uint8_t, std::string> strings_;
    const std::shared_ptr<sim::SimMtpPhone> mtp_;

    mutable std::mutex mutex_;
    // Goes from false to true once and is never reset.
    bool gone_ = false;
    // Makes a new claim of the MTP interface fail with EBUSY, as if another program had it. A
    // claim already granted is not taken back.
    bool elsewhere_ = false;
    std::optional<std::uint16_t> haltOn_;
    // Endpoints stalled until the program clears them. Kept by address; a missing entry counts as
    // not halted.
    std::map<std::uint8_t, bool> halted_;
    // Which open client owns each interface. Entries outlive a cut and go when their client
    // closes, since a release request is refused once the device is gone.
    std::map<unsigned, UMockdevIoctlClient*> claimedBy_;
    std::uint64_t link_ = 0;  // the phone's link while its interface is claimed
    std::vector<std::uint8_t> outTransfer_;  // the OUT transfer to the phone so far
    // IN URBs waiting for data, oldest first. The order matters: data from the phone must fill
    // them in the order they were submitted.
    std::deque<Urb> inFlight_;
    // Finished URBs of all clients together, waiting to be reaped. Each keeps its client so that a
    // reap returns only the caller's own.
    std::deque<Urb> completed_;
    int clearedHalts_ = 0;
};

namespace {

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return (*static_cast<std::shared_ptr<UsbResponder>*>(user))->ioctl(client);
}

// The client's handler holds the responder weakly, so a program that keeps its descriptor open
// does not keep the responder alive, and a late disconnect simply finds nothing to tell.
void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    const auto& responder = *static_cast<std::shared_ptr<UsbResponder>*>(user);
    g_signal_connect_data(client, "notify::connected", G_CALLBACK(onClientNotify),
                          new std::weak_ptr<UsbResponder>(responder), deleteHolder<std::weak_ptr<UsbResponder>>,
                          GConnectFlags(0));
}

void onClientNotify(GObject* client, GParamSpec*, gpointer user) {
    auto* c = reinterpret_cast<UMockdevIoctlClient*>(client);
    // The signal reports a change of the property in either direction; only the change to
    // disconnected matters here.
    if (umockdev_ioctl_client_get_connected(c)) return;
    if (auto responder = static_cast<std::weak_ptr<UsbResponder>*>(user)->lock()) responder->clientGone(c);
}

}  // namespace

gboolean UsbResponder::ioctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Reaping comes before the check for a lost device because a program must still be able to
    // collect the URBs that the cut ended, in line with the REAP_AFTER_DISCONNECT capability
    // reported.
    if (request == USBDEVFS_REAPURBNDELAY) return reap(client, arg);
    {
        std::lock_guard lock(mutex_);
        // After a disconnect only reaps are answered.
        if (gone_) return complete(client, -1, ENODEV);
    }
    // The argument's memory, copied from the client; written back when the request completes.
    auto resolved = [&](std::size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, nullptr); };
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = resolved(sizeof(std::uint32_t));
            if (!d) return complete(client, -1, EFAULT);
            std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
            g_object_unref(d);
            return complete(client, 0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            // DISCONNECT_CLAIM is handled as a plain claim: with no kernel driver on these
            // interfaces there is nothing to detach, so the driver name and flags that follow the
            // number are not looked at.
            const bool claim = request != USBDEVFS_RELEASEINTERFACE;
            UMockdevIoctlData* d = resolved(request == USBDEVFS_DISCONNECT_CLAIM ? sizeof(usbdevfs_disconnect_claim)
                                                                                  : sizeof(unsigned int));
            if (!d) return complete(client, -1, EFAULT);
            unsigned number = 0;
            std::memcpy(&number, d->data, sizeof number);  // the first field of both
            g_object_unref(d);
            std::lock_guard lock(mutex_);
            const int error = claim ? claimLocked(client, number) : releaseLocked(client, number);
            return complete(client, error ? -1 : 0, error);
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* d = resolved(sizeof(usbdevfs_ioctl));
            if (!d) return complete(client, -1, EFAULT);
            usbdevfs_ioctl command{};
            std::memcpy(&command, d->data, sizeof command);
            g_object_unref(d);
            if (command.ifno < 0 || !hasInterface(static_cast<unsigned>(command.ifno))) return complete(client, -1, EINVAL);
            // No kernel driver takes these interfaces: nothing to disconnect, nothing bound again.
            if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_DISCONNECT) return complete(client, -1, ENODATA);
            if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_CONNECT) return complete(client, 0, 0);
            return complete(client, -1, ENOTTY);
        }
        case USBDEVFS_GETDRIVER: return complete(client, -1, ENODATA);
        case USBDEVFS_SUBMITURB: return submit(client, arg);
        case USBDEVFS_DISCARDURB: return discard(client, arg);
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* d = resolved(sizeof(unsigned int));
            if (!d) return complete(client, -1, EFAULT);
            unsigned address = 0;
            std::memcpy(&address, d->data, sizeof address);
            g_object_unref(d);
            std::uint8_t number = 0;
            std::lock_guard lock(mutex_);
            // Clearing an endpoint that was not halted succeeds and is counted too; an unknown
            // address gives ENOENT and leaves the count alone.
            if (!endpoint(static_cast<std::uint8_t>(address), &number)) return complete(client, -1, ENOENT);
            halted_.erase(static_cast<std::uint8_t>(address));
            ++clearedHalts_;
            return complete(client, 0, 0);
        }
        // Requests without a case are refused as unsupported. That includes the synchronous
        // USBDEVFS_BULK and USBDEVFS_CONTROL and the blocking reap, so transfers have to go
        // through submitted URBs and the non-blocking reap.
        default: return complete(client, -1, ENOTTY);
    }
}

// Claiming again by the owner succeeds without opening a second link to the phone, which submit
// relies on because it claims before each non-control URB. For the MTP interface the link is
// opened first and the owner recorded last, so a refused link leaves no claim behind.
int UsbResponder::claimLocked(UMockdevIoctlClient* client, unsigned number) {
    if (!hasInterface(number)) return ENOENT;
    const auto it = claimedBy_.find(number);
    if (it != claimedBy_.end()) return it->second == client ? 0 : EBUSY;
    if (number == kMtpInterface && mtp_) {
        if (elsewhere_) return EBUSY;
        CallResult result;
        link_ = mtp_->link(kAccessGenericReadWrite, result);
        if (link_ == 0) return result.code == kErrorDeviceNotFound ? ENODEV : EBUSY;
        // Bytes of an unfinished transfer from an earlier owner must not become the start of the
        // new owner's first command.
        outTransfer_.clear();
    }
    claimedBy_[number] = client;
    return 0;
}

int UsbResponder::releaseLocked(UMockdevIoctlClient* client, unsigned number) {
    const auto it = claimedBy_.find(number);
    if (it == claimedBy_.end() || it->second != client) return EINVAL;
    claimedBy_.erase(it);
    // After a cut link_ is already 0, so the phone is not unlinked a second time when the client
    // closes later.
    if (number == kMtpInterface && mtp_ && link_ != 0) {
        mtp_->unlink(link_);
        link_ = 0;
    }
    return 0;
}

void UsbResponder::clientGone(UMockdevIoctlClient* client) {
    // As the kernel does when a program closes the device: its URBs are killed, its claims go.
    std::lock_guard lock(mutex_);
    for (auto* list : {&inFlight_, &completed_}) {
        for (auto it = list->begin(); it != list->end();) {
            if (it->client == client) {
                g_object_unref(it->data);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    // The numbers are collected first because releaseLocked erases from claimedBy_, which would
    // invalidate the iterator of a loop running over it.
    std::vector<unsigned> claims;
    for (const auto& [number, owner] : claimedBy_) {
        if (owner == client) claims.push_back(number);
    }
    for (unsigned number : claims) releaseLocked(client, number);
}

// Takes one URB through its checks and then by kind: control is answered on the spot, IN is
// queued, OUT is finished and its bytes gathered for the phone. A zero result means only that the
// URB was accepted; the transfer's own outcome is in its status and shows when it is reaped. Until
// the URB is in a queue, each early return has to release data.
gboolean UsbResponder::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data) return complete(client, -1, EFAULT);
    usbdevfs_urb header{};
    std::memcpy(&header, data->data, sizeof header);
    Urb urb;
    urb.data = data;
    urb.client = client;
    urb.type = header.type;
    urb.endpoint = header.endpoint;
    if (header.buffer_length < 0) {
        g_object_unref(data);
        return complete(client, -1, EINVAL);
    }
    urb.length = static_cast<std::size_t>(header.buffer_length);
    if (urb.length > 0) {
        UMockdevIoctlData* buffer =
            umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), urb.length, nullptr);
        if (!buffer) {
            g_object_unref(data);
            return complete(client, -1, EFAULT);
        }
        urb.buffer = buffer->data;  // kept alive by the URB's own data, which holds its resolved parts
        g_object_unref(buffer);
    }

    // Filled under the lock and used after it is released, so that the phone is called without the
    // lock.
    std::vector<std::uint8_t> toPhone;
    std::uint64_t link = 0;
    {
        std::unique_lock lock(mutex_);
        // Checked again under the lock: a URB either came before the device went (and is ended
        // with it) or is refused, never left waiting on a device that is gone.
        if (gone_) {
            g_object_unref(data);
            return complete(client, -1, ENODEV);
        }
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB goes to endpoint 0, in either direction, and its buffer starts with
            // the 8-byte setup packet. The length check is what allows control to read those bytes
            // and subtract 8 without underflow.
            if ((urb.endpoint & 0x7F) != 0 || urb.length < 8) {
                g_object_unref(data);
                return complete(client, -1, EINVAL);
            }
            control(urb);
            completed_.push_back(urb);
            return complete(client, 0, 0);
        }
        std::uint8_t number = 0;
        const Endpoint* ep = endpoint(urb.endpoint, &number);
        // The errors have an order: an unknown endpoint gives ENOENT before the URB's type is
        // compared, and the interface is claimed only once both are right, so a malformed URB
        // claims nothing.
        const int wanted = ep && ep->attributes == 3 ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK;
        int error = !ep ? ENOENT : urb.type != wanted ? EINVAL : 0;
        // A program that did not claim the interface has it claimed for it, as usbfs does.
        if (!error) error = claimLocked(client, number);
        if (error) {
            g_object_unref(data);
            return complete(client, -1, error);
        }
        // No data is fetched here. The URB rests in the queue until a reap services it, a discard
        // takes it out, its client closes or the device is cut.
        if (urb.endpoint & 0x80) {
            inFlight_.push_back(urb);
            return complete(client, 0, 0);
        }
        if (halted_[urb.endpoint]) {
            urb.status = -EPIPE;
            completed_.push_back(urb);
            return complete(client, 0, 0);
        }
        // The whole buffer counts as sent at once, so the program sees the write succeed before
        // the phone has judged the content. OUT data for adb is accepted in the same way and goes
        // no further.
        urb.filled = urb.length;
        completed_.push_back(urb);
        if (urb.endpoint == kMtpOut && link_ != 0) {
            if (urb.buffer) outTransfer_.insert(outTransfer_.end(), urb.buffer, urb.buffer + urb.length);
            // The transfer ends with a short or zero-length packet.
            const bool ends = urb.length % EmulatedUsbPhone::kPacketSize != 0 || urb.length == 0 ||
                              (header.flags & USBDEVFS_URB_ZERO_PACKET) != 0;
            if (ends) {
                // Swapping with an empty vector hands over the whole transfer and leaves
                // outTransfer_ empty for the next one.
                toPhone.swap(outTransfer_);
                link = link_;
                const auto command = mtp::readParamContainer(toPhone, mtp::ContainerType::Command);
                // The command still reaches the phone; only the way back is stalled, so the
                // program meets the halt when it reads the reply. The setting stays in force, and
                // a later command with the same code halts the endpoint again.
                if (command && haltOn_ && command->header.code == *haltOn_) halted_[kMtpIn] = true;
            }
        }
    }
    // Uses the copy of the link taken under the lock, as link_ may have changed since. cut takes
    // the lock again, which is possible only because the block above has ended.
    if (link != 0 && mtp_->pcSends(link, toPhone) == mtp::TransferStatus::NoDevice) cut();
    return complete(client, 0, 0);
}

// Answers a control request in place: the setup packet stays in the first 8 bytes and reply data
// goes after it. Filled counts the data only, without the setup bytes. A failure is reported
// through the URB's status, so the submit itself still succeeds.
void UsbResponder::control(Urb& urb) {
    const std::uint8_t* setup = urb.buffer;
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    // Setup fields are little-endian. For a string request the bytes 02 03 give value 0x0302: the
    // high byte is descriptor type 3, the low byte index 2, which is the product name.
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
    const std::size_t wanted = static_cast<std::size_t>(setup[6] | (setup[7] << 8));
    if (wanted > urb.length - 8) {
        urb.status = -EOVERFLOW;
        return;
    }
    std::vector<std::uint8_t> reply;
    bool known = false;
    if (requestType == 0x80 && request == 6) {  // GET_DESCRIPTOR
        const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
        const std::uint8_t index = static_cast<std::uint8_t>(value);
        if (type == 1 && index == 0) {
            reply = device_;
            known = true;
        } else if (type == 2 && index == 0) {
            reply = config_;
            known = true;
        } else if (type == 3 && index == 0) {
            reply = {4, 3, 0x09, 0x04};  // English (United States)
            known = true;
        } else if (type == 3) {
            const auto it = strings_.find(index);
            if (it != strings_.end()) {
                reply = stringDescriptor(it->second);
                known = true;
            }
        }
    } else if (requestType == 0x80 && request == 0) {  // GET_STATUS
        reply = {0, 0};
        known = true;
    } else if ((requestType == 0x21 || requestType == 0xA1) && index == kMtpInterface && mtp_) {
        // The still-image class's requests to the MTP interface go to the phone; its status also
        // names the bulk endpoints halted here.
        const bool toDevice = requestType == 0x21;
        // A request towards the device has no reply, so its answer buffer is empty; for the other
        // direction the phone may write up to the length the program asked for.
        std::vector<std::uint8_t> answer(toDevice ? 0 : wanted);
        std::size_t answered = 0;
        const auto status = mtp_->pcClassRequest(request, toDevice ? std::span<const std::uint8_t>(urb.buffer + 8, wanted)
                                                                   : std::span<const std::uint8_t>(),
                                                 answer, answered);
        if (status == mtp::TransferStatus::NoDevice) {
            urb.status = -EPROTO;
            return;
        }
        known = status == mtp::TransferStatus::Ok;
        reply.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(answered));
        if (known && request == mtp::kRequestGetDeviceStatus) {
            // The phone does not know of halts scripted in this class, so they are added to its
            // own list. A reply that cannot be parsed is passed on unchanged.
            if (auto merged = mtp::readDeviceStatus(reply)) {
                for (const auto& [address, halted] : halted_) {
                    if (halted) merged->haltedEndpoints.push_back(address);
                }
                reply = mtp::encodeDeviceStatus(*merged);
            }
        }
        if (toDevice && known) {
            urb.filled = wanted;  // all of the request's data went
            return;
        }
    }
    if (!known) {
        urb.status = -EPIPE;  // the device stalls what it does not know
        return;
    }
    // A short request gets the beginning of the reply: asking for 9 bytes of a 62-byte
    // configuration returns its header, from which the program learns the full length. A reply
    // shorter than the request is not an error.
    const std::size_t n = std::min(reply.size(), wanted);
    std::memcpy(urb.buffer + 8, reply.data(), n);
    urb.filled = n;
}

// Moves data from the phone into one IN URB without waiting. If the phone runs dry midway,
// completed stays false and filled keeps what has arrived, so the next reap continues from there.
// An URB of length 0 completes without asking the phone.
void UsbResponder::fill(Urb& urb, bool& completed) {
    completed = false;
    const std::size_t packet = EmulatedUsbPhone::kPacketSize;
    std::uint8_t spill[EmulatedUsbPhone::kPacketSize];
    while (urb.filled < urb.length) {
        const std::size_t room = urb.length - urb.filled;
        // Whole packets straight into the URB; the last part of a buffer that holds less than a
        // packet takes one packet aside, so a longer one shows as the overflow it is.
        const bool aside = room < packet;
        const std::span<std::uint8_t> into = aside ? std::span<std::uint8_t>(spill, packet)
                                                   : std::span<std::uint8_t>(urb.buffer + urb.filled, room / packet * packet);
        std::size_t n = 0;
        const mtp::TransferStatus status = mtp_->pcReceives(link_, into, n, std::chrono::milliseconds(0));
        if (status == mtp::TransferStatus::NoDevice) {
            // This empties inFlight_, where urb lives, so the reference is dead afterwards and
            // must not be touched; the caller checks gone_ before using its iterator for the same
            // reason.
            cutLocked();
            return;
        }
        if (status != mtp::TransferStatus::Ok) return;  // nothing to send now: the URB waits
        if (aside) {
            std::memcpy(urb.buffer + urb.filled, spill, std::min(n, room));
            // What fits has been copied and the rest of the packet is dropped. The URB counts as
            // full but carries the overflow status.
            if (n > room) {
                urb.filled = urb.length;
                urb.status = -EOVERFLOW;
                completed = true;
                return;
            }
        }
        urb.filled += n;
        if (n == 0 || n % packet != 0) break;  // a short or zero-length packet ends the transfer
    }
    completed = true;
}

// Runs only as part of a reap, so the phone's data moves at the pace at which the program collects
// it.
void UsbResponder::serviceInLocked() {
    if (gone_) return;
    for (auto it = inFlight_.begin(); it != inFlight_.end() && !gone_;) {
        // IN URBs for MTP events and adb are skipped: no data is produced for them, and they must
        // not block the bulk pipe behind them.
        if (it->endpoint != kMtpIn) {
            ++it;
            continue;
        }
        bool completed = false;
        // While the halt lasts, all waiting bulk IN URBs fail with EPIPE in this one pass, and
        // later ones fail too until CLEAR_HALT.
        if (halted_[kMtpIn]) {
            it->status = -EPIPE;
            completed = true;
        } else if (mtp_ && link_ != 0) {
            fill(*it, completed);
        }
        if (gone_) return;  // the phone went while it sent: every URB was ended
        if (!completed) return;  // the IN pipe's URBs complete in their order
        completed_.push_back(*it);
        it = inFlight_.erase(it);
    }
}

// Ends the device for good. Waiting URBs move to completed_ with their references, so programs can
// still reap them, and the phone is told it was unplugged. Repeated calls do nothing, which lets
// cut and a later unplug follow one another.
void UsbResponder::cutLocked() {
    if (gone_) return;
    gone_ = true;
    for (Urb& u : inFlight_) {
        u.status = -ESHUTDOWN;
        completed_.push_back(u);
    }
    inFlight_.clear();
    if (mtp_) mtp_->unplug();
    link_ = 0;
}

gboolean UsbResponder::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::optional<Urb> urb;
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        // Servicing first means data the phone has ready by now can be returned by this same call.
        serviceInLocked();
        const auto it = std::find_if(completed_.begin(), completed_.end(), [&](const Urb& u) { return u.client == client; });
        if (it != completed_.end()) {
            urb = *it;
            completed_.erase(it);
        }
        gone = gone_;
    }
    // Without a finished URB the answer tells the program whether to go on polling (EAGAIN) or to
    // stop (ENODEV). After a cut, ENODEV comes only once the client's ended URBs have all been
    // handed out.
    if (!urb) return complete(client, -1, gone ? ENODEV : EAGAIN);
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
    // Only the result fields are changed in the local copy of the program's URB. They have to be
    // set before complete, since that is when the copy is written back.
    fields->status = urb->status;
    fields->actual_length = static_cast<int>(urb->filled);
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!pointer) {
        g_object_unref(urb->data);
        return complete(client, -1, EFAULT);
    }
    // The program gets back the address of its own URB, which is how it tells which of its
    // transfers finished.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb->data);
    complete(client, 0, 0);
    g_object_unref(pointer);
    // The URB left completed_ above, so the reference held since the submit is dropped here.
    g_object_unref(urb->data);
    return TRUE;
}

gboolean UsbResponder::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    gulong address = 0;
    // The request's argument is the URB's address in the client, not a structure to resolve. It is
    // compared with the address recorded at the submit, together with the client, as two programs
    // can use the same address.
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
    std::lock_guard lock(mutex_);
    if (gone_) return complete(client, -1, ENODEV);
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                 [&](const Urb& u) { return u.client == client && u.data->client_addr == address; });
    if (it == inFlight_.end()) return complete(client, -1, EINVAL);  // done already: it waits to be reaped
    // A discarded URB is not dropped: it moves to completed_ and has to be reaped like the others,
    // with ENOENT as its status and any bytes already received still counted.
    it->status = -ENOENT;
    completed_.push_back(*it);
    inFlight_.erase(it);
    return complete(client, 0, 0);
}

EmulatedUsbPhone::EmulatedUsbPhone(sim::SimUsbDevice device, std::string serialNumber)
    : device_(std::move(device)), serial_(std::move(serialNumber)) {
    // The simulated phone belongs to this object and not to one plugging-in, so it is the same
    // phone after unplug and plug. Without MTP mtp_ stays null, which the responder checks before
    // using it.
    if (device_.mtp) mtp_ = std::make_shared<sim::SimMtpPhone>(device_.mtpInterfaceId());
}

EmulatedUsbPhone::~EmulatedUsbPhone() {
    if (plugged_) unplug();
}

// Sets up the phone and its responder, then the device node, then the sysfs entries. On failure it
// returns false with the reason in error, if given, and plugged_ stays false.
bool EmulatedUsbPhone::plug(std::string* error) {
    std::string why;
    UsbTestbed* bed = UsbTestbed::get(&why);
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (!bed) return fail(why);
    if (plugged_) return fail("plugged in already");
    const std::string& name = device_.deviceName;
    // Accepts "1-2" but neither "2-1" nor "1-2.3", which would sit behind a hub. Later steps rely
    // on this form: the path is fixed under usb1, and the port is whatever follows the first two
    // characters.
    if (name.rfind("1-", 0) != 0 || name.find('.') != std::string::npos) {
        return fail("a device of the testbed sits at a port of bus 1's root hub (\"1-<port>\")");
    }
    const int number = bed->nextDeviceNumber();
    const std::string nodeName = format("bus/usb/001/%03u", static_cast<unsigned>(number));
    const std::string syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + name;

    const std::vector<Interface> interfaces = interfacesOf(device_);
    const std::vector<std::uint8_t> descriptor = deviceDescriptor(device_);
    const std::vector<std::uint8_t> config = configDescriptor(interfaces);
    std::map<std::uint8_t, std::string> strings{
        {kStringMaker, "osko"}, {kStringProduct, device_.name}, {kStringSerial, serial_}};
    for (const Interface& i : interfaces) strings[i.nameIndex] = i.name;

    if (mtp_ && !mtp_->pluggedIn()) mtp_->plugIn();
    // A new responder for each plugging-in, because a cut one cannot be revived. Its claims, halts
    // and count of cleared halts start empty, so the faults scripted on this object are handed
    // over again.
    responder_ = std::make_shared<UsbResponder>(interfaces, descriptor, config, strings, mtp_);
    responder_->holdElsewhere(heldElsewhere_);
    responder_->haltOn(haltOn_);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(onIoctl), new std::shared_ptr<UsbResponder>(responder_),
                          deleteHolder<std::shared_ptr<UsbResponder>>, GConnectFlags(0));
    g_signal_connect_data(handler, "client-connected", G_CALLBACK(onClientConnected),
                          new std::shared_ptr<UsbResponder>(responder_), deleteHolder<std::shared_ptr<UsbResponder>>,
                          GConnectFlags(0));
    // The node is answered before the device appears, so an open that follows its arrival is.
    const bool attached = bed->attach("/dev/" + nodeName, handler, why);
    g_object_unref(handler);  // the testbed and its connections hold it
    if (!attached) return fail(why);

    const std::string product =
        format("%x/%x/%x", device_.vendorId, device_.productId, kBcdDevice);
    // Paths in the description leave out the leading "/sys", hence substr(4). The minor is the
    // device number less one, as on the kernel's bus 1: device 5 is bus/usb/001/005 with 189:4.
    std::string text = "P: " + syspath.substr(4) + "\nN: " + nodeName + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=" + product + "\nE: TYPE=0/0/0\n";
    text += "E: BUSNUM=001\nE: DEVNUM=" + format("%03u", static_cast<unsigned>(number)) + "\nE: DEVNAME=" + nodeName +
            "\nE: MAJOR=189\nE: MINOR=" + std::to_string(number - 1) + "\n";
    text += attribute("busnum", "1") + attribute("devnum", std::to_string(number)) +
            attribute("devpath", name.substr(2)) + attribute("dev", "189:" + std::to_string(number - 1)) +
            attribute("idVendor", format("%04x", device_.vendorId)) +
            attribute("idProduct", format("%04x", device_.productId)) + attribute("bcdDevice", format("%04x", kBcdDevice)) +
            attribute("bDeviceClass", "00") + attribute("bDeviceSubClass", "00") + attribute("bDeviceProtocol", "00") +
            attribute("bMaxPacketSize0", "64") + attribute("bConfigurationValue", "1") +
            attribute("bNumConfigurations", "1") +
            attribute("bNumInterfaces", format("%2u", static_cast<unsigned>(interfaces.size()))) +
            attribute("speed", "480") + attribute("version", " 2.00") + attribute("maxchild", "0") +
            attribute("manufacturer", strings[kStringMaker]) + attribute("product", device_.name) +
            attribute("serial", serial_);
    // As in the kernel's sysfs file, the device descriptor is followed directly by the
    // configuration. Programs that read sysfs and those that ask over endpoint 0 therefore see the
    // same bytes.
    std::vector<std::uint8_t> descriptors = descriptor;
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    text += "H: descriptors=" + hex(descriptors) + "\n\n";
    for (const Interface& i : interfaces) {
        text += "P: " + syspath.substr(4) + "/" + name + ":1." + std::to_string(i.number) + "\n";
        text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: PRODUCT=" + product + "\nE: TYPE=0/0/0\n";
        text += "E: INTERFACE=" + format("%u/%u/%u", i.cls, i.subclass, i.protocol) + "\n";
        text += "E: MODALIAS=usb:v" + format("%04Xp%04X", device_.vendorId, device_.productId) + "d" +
                format("%04X", kBcdDevice) + "dc00dsc00dp00ic" + format("%02Xisc%02Xip%02X", i.cls, i.subclass, i.protocol) +
                "in" + format("%02X", i.number) + "\n";
        text += attribute("bInterfaceNumber", format("%02x", i.number)) + attribute("bAlternateSetting", " 0") +
                attribute("bInterfaceClass", format("%02x", i.cls)) + attribute("bInterfaceSubClass", format("%02x", i.subclass)) +
                attribute("bInterfaceProtocol", format("%02x", i.protocol)) +
                attribute("bNumEndpoints", format("%02x", static_cast<unsigned>(i.endpoints.size()))) +
                attribute("interface", i.name) + attribute("authorized", "1") + "\n";
    }
    if (!bed->add(text, why)) {
        // The node was attached before the description was added, so it has to be taken away again
        // when that fails.
        bed->detach("/dev/" + nodeName);
        return fail(why);
    }
    devnode_ = "/dev/" + nodeName;
    syspath_ = syspath;
    plugged_ = true;
    return true;
}

// The responder is cut first, so that waiting transfers end before the device's removal is
// announced. For each entry the remove event is sent before the entry itself is taken out of the
// testbed.
void EmulatedUsbPhone::unplug() {
    if (!plugged_) return;
    plugged_ = false;
    responder_->cut();
    if (UsbTestbed* bed = UsbTestbed::get()) {
        // The kernel tells the interfaces' removal before the device's. Each device leaves sysfs
        // on its own: a removal takes the links of the device it names only.
        for (const Interface& i : interfacesOf(device_)) {
            const std::string interfacePath = syspath_ + "/" + device_.deviceName + ":1." + std::to_string(i.number);
            bed->uevent(interfacePath, "remove");
            bed->remove(interfacePath);
        }
        bed->uevent(syspath_, "remove");
        bed->detach(devnode_);
        bed->remove(syspath_);
    }
}

// The value is kept here as well as passed on, so it can be set before plugging in and lasts
// through a later one.
void EmulatedUsbPhone::holdInterfaceElsewhere(bool held) {
    heldElsewhere_ = held;
    if (responder_) responder_->holdElsewhere(held);
}

// Passing nullopt stops further halts but does not lift one already in force; that takes a
// CLEAR_HALT from the program.
void EmulatedUsbPhone::haltBulkInOn(std::optional<std::uint16_t> operationCode) {
    haltOn_ = operationCode;
    if (responder_) responder_->haltOn(operationCode);
}

// Only the usbfs side goes dead: the sysfs entries stay and no removal is announced until unplug,
// which still works because plugged_ is left as it is.
void EmulatedUsbPhone::cut() {
    if (responder_) responder_->cut();
}

// Counts for the latest plugging-in alone. The responder is kept after unplug, so a test can still
// read the number then.
int EmulatedUsbPhone::clearedHalts() const { return responder_ ? responder_->clearedHalts() : 0; }

// An URB sent without an explicit claim makes this true as well. It stays true after a cut until
// the owning program closes the device.
bool EmulatedUsbPhone::mtpClaimed() const { return responder_ && responder_->mtpClaimed(); }

}  // namespace platform::testing::usbbed
