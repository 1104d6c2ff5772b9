/*
 * Holds a list of simulated network adapters behind one mutex and hands out copies of it. Changes
 * find their entry by name, which stays unique because adding a known name replaces the entry. A
 * stored failure code makes the listing return that code in place of data, while changes go on
 * working underneath. Two free functions build prefilled adapters, which enter the list when
 * passed to addAdapter.
 */
#include "platform/sim_adapters.h"

namespace platform::sim {
namespace {

// Instance 1 keeps the plain description; instance 2 gets " #2" at its end.
std::string numbered(std::string description, int instance) {
    if (instance > 1) description += " #" + std::to_string(instance);
    return description;
}

}  // namespace

std::uint32_t SimAdapters::list(std::vector<AdapterInfo>& out) const {
    std::lock_guard lock(mutex_);
    // On failure out keeps its former contents, so the code must be checked before out is read.
    if (failure_ != 0) return failure_;
    out = adapters_;
    return 0;
}

void SimAdapters::addAdapter(AdapterInfo adapter) {
    std::lock_guard lock(mutex_);
    adapter.simulated = true;
    // A match is replaced in place and keeps its position, so the other methods can stop at the
    // first hit.
    for (auto& a : adapters_) {
        if (a.name == adapter.name) {
            a = std::move(adapter);
            return;
        }
    }
    adapters_.push_back(std::move(adapter));
}

bool SimAdapters::removeAdapter(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
        if (it->name == name) {
            adapters_.erase(it);
            return true;
        }
    }
    return false;
}

bool SimAdapters::setStatus(const std::string& name, AdapterStatus status) {
    std::lock_guard lock(mutex_);
    for (auto& a : adapters_) {
        if (a.name == name) {
            a.status = status;
            return true;
        }
    }
    return false;
}

bool SimAdapters::setIpv4(const std::string& name, std::vector<Ipv4Address> addresses) {
    std::lock_guard lock(mutex_);
    for (auto& a : adapters_) {
        if (a.name == name) {
            a.ipv4 = std::move(addresses);
            return true;
        }
    }
    return false;
}

// Leaves the failure code as it is; setFailure(0) lifts that.
void SimAdapters::clear() {
    std::lock_guard lock(mutex_);
    adapters_.clear();
}

void SimAdapters::setFailure(std::uint32_t errorCode) {
    std::lock_guard lock(mutex_);
    failure_ = errorCode;
}

AdapterInfo bluetoothPanAdapter(std::vector<std::uint8_t> mac, int instance) {
    AdapterInfo a;
    // The number is in the name even for instance 1, so two instances do not replace each other in
    // addAdapter.
    a.name = "{sim-bluetooth-pan-" + std::to_string(instance) + "}";
    a.description = numbered("Bluetooth Device (Personal Area Network)", instance);
    a.type = AdapterType::Ethernet;
    a.mac = std::move(mac);
    a.status = AdapterStatus::Down;  // up only while a PAN connection exists
    a.simulated = true;
    return a;
}

AdapterInfo wifiDirectAdapter(std::vector<std::uint8_t> mac, int instance) {
    AdapterInfo a;
    a.name = "{sim-wifi-direct-" + std::to_string(instance) + "}";
    a.description = numbered("Microsoft Wi-Fi Direct Virtual Adapter", instance);
    a.type = AdapterType::Wifi;
    a.mac = std::move(mac);
    a.status = AdapterStatus::Down;
    a.simulated = true;
    return a;
}

}  // namespace platform::sim
