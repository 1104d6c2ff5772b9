/*
 * Adds the Bluetooth adapter, when it is sending and has an address, to the list another IAdapters
 * fills. The inner list comes first, and its error is returned without asking the Bluetooth core.
 */
#include "BluezAdapters.h"

namespace platform::bluez {

// inner is kept by reference and must outlive this object.
BluezAdapters::BluezAdapters(IAdapters& inner, std::shared_ptr<BluezCore> core) : inner_(inner), core_(std::move(core)) {}

std::optional<AdapterInfo> BluezAdapters::entryOf(const AdapterState& adapter) {
    if (!adapter.sending() || adapter.address == 0) return std::nullopt;
    AdapterInfo a;
    a.name = adapter.path.substr(adapter.path.rfind('/') + 1);
    a.description = "Bluetooth Device (Personal Area Network)";
    a.type = AdapterType::Ethernet;
    // Highest byte first: 0x001122334455 becomes 00, 11, 22, 33, 44, 55.
    for (int shift = 40; shift >= 0; shift -= 8) a.mac.push_back(static_cast<std::uint8_t>((adapter.address >> shift) & 0xFF));
    // Up only while a PAN connection exists, which this backend never makes.
    a.status = AdapterStatus::Down;
    return a;
}

std::uint32_t BluezAdapters::listAdapters(std::vector<AdapterInfo>& out) {
    if (const std::uint32_t e = inner_.listAdapters(out)) return e;
    if (auto entry = entryOf(core_->adapter())) out.push_back(std::move(*entry));
    return 0;
}

}  // namespace platform::bluez
