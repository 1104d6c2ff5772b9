#include "LinuxUsbPortableDevices.h"

#include <libusb.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "platform/mtp_bulk_device.h"
#include "platform/usb.h"

namespace platform {

class LinuxUsbPortableDevices::Context {
public:
    explicit Context(libusb_context* ctx) : ctx_(ctx) {}
    ~Context() { libusb_exit(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_;
};

namespace {

constexpr std::uint32_t kGenericWrite = 0x40000000;

// The endpoints of an interface that may carry MTP.
struct MtpInterface {
    std::uint8_t number = 0;
    std::uint8_t endpointIn = 0;
    std::uint8_t endpointOut = 0;
    std::size_t packetSize = 512;
    std::uint8_t nameIndex = 0;
    bool stillImageClass = false;  // else a vendor-class interface that must be named "MTP"
};

std::optional<MtpInterface> mtpInterface(const libusb_interface_descriptor& alt) {
    const bool stillImage = alt.bInterfaceClass == LIBUSB_CLASS_IMAGE && alt.bInterfaceSubClass == 1 &&
                            alt.bInterfaceProtocol == 1;
    const bool vendor = alt.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC && alt.bInterfaceSubClass == 0xFF &&
                        alt.bInterfaceProtocol == 0 && alt.iInterface != 0;
    if (!stillImage && !vendor) return std::nullopt;
    MtpInterface found;
    found.number = alt.bInterfaceNumber;
    found.nameIndex = alt.iInterface;
    found.stillImageClass = stillImage;
    bool interrupt = false;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        const int kind = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        if (kind == LIBUSB_TRANSFER_TYPE_BULK && in && found.endpointIn == 0) {
            found.endpointIn = ep.bEndpointAddress;
            found.packetSize = std::max<std::size_t>(ep.wMaxPacketSize & 0x7FF, 8);
        } else if (kind == LIBUSB_TRANSFER_TYPE_BULK && !in && found.endpointOut == 0) {
            found.endpointOut = ep.bEndpointAddress;
        } else if (kind == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
            interrupt = true;
        }
    }
    if (found.endpointIn == 0 || found.endpointOut == 0 || (vendor && !interrupt)) return std::nullopt;
    return found;
}

// The kernel's name of a device: "1-2.3"; empty for a root hub.
std::string deviceName(libusb_device* device) {
    std::uint8_t ports[7];
    const int count = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof ports));
    if (count <= 0) return {};
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < count; ++i) {
        if (i > 0) name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

bool namedMtp(libusb_device_handle* handle, std::uint8_t index) {
    unsigned char text[64] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text - 1);
    return n == 3 && std::memcmp(text, "MTP", 3) == 0;
}

CallResult openFailure(int code) {
    switch (code) {
        case LIBUSB_ERROR_ACCESS: return CallResult::failure(kErrorAccessDenied, "no access to the USB device");
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return CallResult::failure(kErrorDeviceNotFound, "the USB device is gone");
        case LIBUSB_ERROR_BUSY: return CallResult::failure(kErrorDeviceBusy, "another program holds the interface");
        default: break;
    }
    return CallResult::failure(kErrorTransferFailed, std::string("libusb: ") + libusb_error_name(code));
}

mtp::TransferStatus transferStatus(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return mtp::TransferStatus::Ok;
        case LIBUSB_ERROR_TIMEOUT: return mtp::TransferStatus::TimedOut;
        case LIBUSB_ERROR_NO_DEVICE: return mtp::TransferStatus::NoDevice;
        case LIBUSB_ERROR_PIPE: return mtp::TransferStatus::Stalled;
        default: return mtp::TransferStatus::Failed;
    }
}

unsigned int milliseconds(std::chrono::milliseconds timeout) {
    // libusb reads 0 as "wait for ever".
    return static_cast<unsigned int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, 3600000));
}

// The bulk pipes of one claimed MTP interface.
class LibusbPipe final : public mtp::IBulkPipe {
public:
    LibusbPipe(std::shared_ptr<LinuxUsbPortableDevices::Context> context, libusb_device_handle* handle,
               const MtpInterface& iface)
        : context_(std::move(context)), handle_(handle), iface_(iface) {}
    ~LibusbPipe() override {
        libusb_release_interface(handle_, iface_.number);
        libusb_close(handle_);
    }
    LibusbPipe(const LibusbPipe&) = delete;
    LibusbPipe& operator=(const LibusbPipe&) = delete;

    std::size_t packetSize() const override { return iface_.packetSize; }

    mtp::TransferStatus send(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) override {
        std::size_t sent = 0;
        const int code = sliced(iface_.endpointOut, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), sent, timeout);
        if (code != LIBUSB_SUCCESS) return failed(code);
        if (sent != bytes.size()) return mtp::TransferStatus::Failed;
        if (!bytes.empty() && bytes.size() % iface_.packetSize != 0) return mtp::TransferStatus::Ok;
        // A transfer that filled whole packets ends with a zero-length one.
        std::uint8_t none = 0;
        const int end = sliced(iface_.endpointOut, &none, 0, sent, timeout);
        return end == LIBUSB_SUCCESS ? mtp::TransferStatus::Ok : failed(end);
    }

    mtp::TransferStatus receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                std::chrono::milliseconds timeout) override {
        const int code = sliced(iface_.endpointIn, buffer.data(), buffer.size(), received, timeout);
        return code == LIBUSB_SUCCESS ? mtp::TransferStatus::Ok : failed(code);
    }

    void cancel() override { cancelled_.store(true); }

    mtp::TransferStatus classRequestOut(std::uint8_t request, std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds timeout) override {
        const int code = libusb_control_transfer(handle_, kClassRequest | LIBUSB_ENDPOINT_OUT, request, 0, iface_.number,
                                                 const_cast<std::uint8_t*>(data.data()),
                                                 static_cast<std::uint16_t>(data.size()), milliseconds(timeout));
        if (code < 0) return transferStatus(code);
        return static_cast<std::size_t>(code) == data.size() ? mtp::TransferStatus::Ok : mtp::TransferStatus::Failed;
    }

    mtp::TransferStatus classRequestIn(std::uint8_t request, std::span<std::uint8_t> buffer, std::size_t& received,
                                       std::chrono::milliseconds timeout) override {
        received = 0;
        const int code = libusb_control_transfer(handle_, kClassRequest | LIBUSB_ENDPOINT_IN, request, 0, iface_.number,
                                                 buffer.data(), static_cast<std::uint16_t>(buffer.size()),
                                                 milliseconds(timeout));
        if (code < 0) return transferStatus(code);
        received = static_cast<std::size_t>(code);
        return mtp::TransferStatus::Ok;
    }

    mtp::TransferStatus clearHalt(mtp::PipeEnd end, std::chrono::milliseconds) override {
        // The kernel bounds the request itself (five seconds, as its control requests).
        return transferStatus(libusb_clear_halt(handle_, end == mtp::PipeEnd::In ? iface_.endpointIn : iface_.endpointOut));
    }

private:
    // A transfer under way is given up within this long of a cancel.
    static constexpr std::chrono::milliseconds kSlice{200};
    // libusb's "the client cancelled", which the pipe answers once cancelled.
    static constexpr int kCancelled = LIBUSB_ERROR_INTERRUPTED;
    static constexpr std::uint8_t kClassRequest =
        static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_CLASS) | static_cast<std::uint8_t>(LIBUSB_RECIPIENT_INTERFACE);

    // One bulk transfer of up to size bytes, waited for in slices so that a cancel is seen within
    // one. A slice that times out has moved whole packets only (a short packet would have ended
    // the transfer), so the next slice goes on where it stopped, as the one transfer would.
    int sliced(std::uint8_t endpoint, std::uint8_t* data, std::size_t size, std::size_t& done,
               std::chrono::milliseconds timeout) {
        done = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cancelled_.load()) return kCancelled;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int moved = 0;
            const int code = libusb_bulk_transfer(handle_, endpoint, data + done, static_cast<int>(size - done), &moved,
                                                  milliseconds(std::min(left, kSlice)));
            done += moved > 0 ? static_cast<std::size_t>(moved) : 0;
            if (code != LIBUSB_ERROR_TIMEOUT || left <= kSlice) return code;
        }
    }

    // A stalled endpoint stays halted: the session asks the device's status and clears it.
    static mtp::TransferStatus failed(int code) {
        return code == kCancelled ? mtp::TransferStatus::Cancelled : transferStatus(code);
    }

    std::shared_ptr<LinuxUsbPortableDevices::Context> context_;
    libusb_device_handle* handle_;
    const MtpInterface iface_;
    std::atomic<bool> cancelled_{false};
};

// Every device of the context, released when it goes.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) : count_(libusb_get_device_list(ctx, &list_)) {}
    ~DeviceList() {
        if (count_ >= 0) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    bool ok() const { return count_ >= 0; }
    std::span<libusb_device*> devices() const {
        return count_ > 0 ? std::span(list_, static_cast<std::size_t>(count_)) : std::span<libusb_device*>();
    }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_;
};

// The MTP interfaces of one device that its descriptors show.
std::vector<MtpInterface> candidateInterfaces(libusb_device* device) {
    std::vector<MtpInterface> found;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return found;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        if (iface.num_altsetting < 1) continue;
        if (auto mtp = mtpInterface(iface.altsetting[0])) found.push_back(*mtp);
    }
    libusb_free_config_descriptor(config);
    return found;
}

}  // namespace

LinuxUsbPortableDevices::LinuxUsbPortableDevices(MtpTimings timings) : timings_(timings) {}

LinuxUsbPortableDevices::~LinuxUsbPortableDevices() = default;

std::shared_ptr<LinuxUsbPortableDevices::Context> LinuxUsbPortableDevices::context(CallResult& result) {
    std::lock_guard lock(mutex_);
    if (!context_) {
        libusb_context* ctx = nullptr;
        const int code = libusb_init(&ctx);
        if (code != LIBUSB_SUCCESS) {
            result = CallResult::failure(kErrorTransferFailed, std::string("libusb: ") + libusb_error_name(code));
            return nullptr;
        }
        context_ = std::make_shared<Context>(ctx);
    }
    result = CallResult::success();
    return context_;
}

std::vector<std::string> LinuxUsbPortableDevices::listDevices(CallResult& result) {
    std::vector<std::string> ids;
    const auto ctx = context(result);
    if (!ctx) return ids;
    DeviceList list(ctx->get());
    if (!list.ok()) {
        result = CallResult::failure(kErrorTransferFailed, "the USB device list cannot be read");
        return ids;
    }
    for (libusb_device* device : list.devices()) {
        const std::string name = deviceName(device);
        libusb_device_descriptor desc{};
        if (name.empty() || libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) continue;
        for (const MtpInterface& iface : candidateInterfaces(device)) {
            if (!iface.stillImageClass) {
                // A vendor-class interface counts only when it names itself MTP, which takes an open.
                libusb_device_handle* handle = nullptr;
                if (libusb_open(device, &handle) != LIBUSB_SUCCESS) continue;
                const bool mtp = namedMtp(handle, iface.nameIndex);
                libusb_close(handle);
                if (!mtp) continue;
            }
            ids.push_back(usb::InterfacePath{desc.idVendor, desc.idProduct, iface.number, name,
                                             std::string(usb::kMtpInterfaceClass)}
                              .toString());
        }
    }
    return ids;
}

std::unique_ptr<IPortableDevice> LinuxUsbPortableDevices::open(const std::string& deviceId,
                                                               const PortableDeviceClient& client, CallResult& result) {
    const auto path = usb::InterfacePath::parse(deviceId);
    if (!path) {
        result = CallResult::failure(kErrorInvalidArgument, "not a USB interface id");
        return nullptr;
    }
    const auto ctx = context(result);
    if (!ctx) return nullptr;
    DeviceList list(ctx->get());
    libusb_device* device = nullptr;
    for (libusb_device* candidate : list.devices()) {
        libusb_device_descriptor desc{};
        if (deviceName(candidate) == path->deviceName && libusb_get_device_descriptor(candidate, &desc) == 0 &&
            desc.idVendor == path->vendorId && desc.idProduct == path->productId) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        result = CallResult::failure(kErrorDeviceNotFound, "no USB device has this id");
        return nullptr;
    }
    std::optional<MtpInterface> iface;
    for (const MtpInterface& i : candidateInterfaces(device)) {
        if (i.number == path->interfaceNumber) iface = i;
    }
    if (!iface) {
        result = CallResult::failure(kErrorNotMtpDevice, "the interface is not an MTP interface");
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    if (const int code = libusb_open(device, &handle); code != LIBUSB_SUCCESS) {
        result = openFailure(code);
        return nullptr;
    }
    if (!iface->stillImageClass && !namedMtp(handle, iface->nameIndex)) {
        libusb_close(handle);
        result = CallResult::failure(kErrorNotMtpDevice, "the interface is not an MTP interface");
        return nullptr;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (const int code = libusb_claim_interface(handle, iface->number); code != LIBUSB_SUCCESS) {
        libusb_close(handle);
        result = openFailure(code);
        return nullptr;
    }
    // Raw USB has no read-only mode: a client that asked only to read may not send data.
    const bool readOnly = (client.desiredAccess & kGenericWrite) == 0;
    auto opened = std::make_unique<mtp::BulkPipeDevice>(std::make_unique<LibusbPipe>(ctx, handle, *iface), timings_,
                                                         readOnly);
    result = opened->openSession();
    if (!result) return nullptr;
    return opened;
}

}  // namespace platform
