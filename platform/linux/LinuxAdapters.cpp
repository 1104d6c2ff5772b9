/*
 * Builds a list of network adapters by merging two sources: the kernel's per-address interface
 * list and the small text files under the sysfs folder. list() first gathers one raw record per
 * interface, then filters by the configured names, completes each record from sysfs and sorts by
 * index. A separate function words a note about configured names that have no entry in that
 * folder. Nothing is cached, so each call reads the current state.
 */
#include "LinuxAdapters.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>

#include "platform/settings.h"

namespace platform {
namespace {

// The first line of a small sysfs file; empty when it cannot be read.
std::string readLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

std::array<std::uint8_t, 4> bytesOf(const sockaddr* sa) {
    std::array<std::uint8_t, 4> b{};
    if (sa && sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
        std::copy(p, p + 4, b.begin());
    }
    return b;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; empty on anything else.
std::vector<std::uint8_t> parseMac(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The loop alone would accept "aa:", since its step of three lands exactly on the end after
    // the colon.
    if (text.empty() || text.back() == ':') return {};
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // A last group with a single digit is refused: for "aa:b", i is 3 and 5 exceeds the length
        // 4.
        if (i + 2 > text.size()) return {};
        const int hi = hex(text[i]);
        const int lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        if (i + 2 < text.size() && text[i + 2] != ':') return {};
    }
    return out;
}

}  // namespace

LinuxAdapters::LinuxAdapters(std::optional<std::vector<std::string>> names, std::filesystem::path sysClassNet)
    : names_(std::move(names)), sysClassNet_(std::move(sysClassNet)) {}

std::uint32_t LinuxAdapters::readInterfaces(std::vector<RawInterface>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno != 0 ? static_cast<std::uint32_t>(errno) : EIO;
    std::map<std::string, std::size_t> position;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // getifaddrs returns an entry per address, so an interface with a hardware address and two
        // IPv4 addresses appears three times and is merged here. The map stores positions, not
        // pointers, because push_back may move the records.
        auto [it, added] = position.emplace(ifa->ifa_name, out.size());
        if (added) out.push_back(RawInterface{ifa->ifa_name, ifa->ifa_flags, {}, {}});
        RawInterface& raw = out[it->second];
        raw.flags |= ifa->ifa_flags;
        // An interface entry may carry no address; its name and flags are still kept.
        if (!ifa->ifa_addr) continue;
        if (ifa->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            // The reported length is capped at the size of the sll_addr array, so the copy stays
            // inside it.
            const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
            raw.mac.assign(ll->sll_addr, ll->sll_addr + n);
        } else if (ifa->ifa_addr->sa_family == AF_INET) {
            raw.ipv4.push_back(Ipv4Address{bytesOf(ifa->ifa_addr), bytesOf(ifa->ifa_netmask)});
        }
    }
    ::freeifaddrs(list);
    return 0;
}

AdapterInfo LinuxAdapters::describe(const RawInterface& raw) const {
    const std::filesystem::path dir = sysClassNet_ / raw.name;
    AdapterInfo a;
    a.name = raw.name;
    a.description = raw.name;
    a.mac = raw.mac;
    // Falls back to sysfs when no link-level entry supplied a hardware address; text that does not
    // parse leaves it empty.
    if (a.mac.empty()) a.mac = parseMac(readLine(dir / "address"));
    a.ipv4 = raw.ipv4;

    std::error_code ec;
    const std::string typeText = readLine(dir / "type");
    // Wireless adapters commonly report the Ethernet type too, so the wireless entries in sysfs
    // are what tells the two apart.
    const bool ether = typeText == std::to_string(ARPHRD_ETHER);
    const bool wireless = std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
    a.type = !ether ? AdapterType::Other : (wireless ? AdapterType::Wifi : AdapterType::Ethernet);

    // "unknown" is what drivers without carrier reporting (loopback, tunnels) say; their flags tell.
    const std::string oper = readLine(dir / "operstate");
    const bool running = (raw.flags & IFF_UP) && (raw.flags & IFF_RUNNING);
    // The flags count only when the state is unknown or unreadable; "down" or "dormant" gives Down
    // even if IFF_RUNNING is set.
    a.status = (oper == "up" || ((oper == "unknown" || oper.empty()) && running)) ? AdapterStatus::Up : AdapterStatus::Down;

    const std::string index = readLine(dir / "ifindex");
    a.index = 0;
    // At most nine digits are accepted, so the value is no more than 999999999 and fits 32 bits,
    // and stoul cannot throw. Anything else is looked up by name, which gives 0 if that fails.
    if (!index.empty() && std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        index.size() < 10) {
        a.index = static_cast<std::uint32_t>(std::stoul(index));
    } else {
        a.index = ::if_nametoindex(raw.name.c_str());
    }
    return a;
}

std::uint32_t LinuxAdapters::list(std::vector<AdapterInfo>& out) const {
    out.clear();
    // An empty list asks for no adapters, so this succeeds without touching the system; nullopt
    // skips the filter instead.
    if (names_ && names_->empty()) return 0;
    std::vector<RawInterface> raws;
    if (auto e = readInterfaces(raws)) return e;
    for (const auto& raw : raws) {
        if (names_ && std::find(names_->begin(), names_->end(), raw.name) == names_->end()) continue;
        out.push_back(describe(raw));
    }
    // Adapters with equal indexes, for example several at 0, keep the order in which they were
    // read.
    std::stable_sort(out.begin(), out.end(), [](const AdapterInfo& a, const AdapterInfo& b) { return a.index < b.index; });
    return 0;
}

// Returns an empty string when every name exists under sysClassNet. A name whose check fails with
// an error counts as absent.
std::string absentAdapterNote(const std::vector<std::string>& names, const std::filesystem::path& sysClassNet) {
    std::error_code ec;
    std::vector<std::string> absent;
    for (const auto& name : names) {
        if (!std::filesystem::exists(sysClassNet / name, ec)) absent.push_back(name);
    }
    if (absent.empty()) return {};
    // The adapters there are, to spot the misspelling by: a machine has a handful, a host of
    // containers may have hundreds, of which the first few are enough.
    constexpr std::size_t kNamesShown = 16;
    std::vector<std::string> present;
    // A folder that cannot be opened yields no entries here, and the note then says "none".
    for (const auto& e : std::filesystem::directory_iterator(sysClassNet, ec)) present.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the shortened list the same from call to call.
    std::sort(present.begin(), present.end());
    // A name of the setting (or one the kernel took: it allows any byte but '/', ':' and blanks)
    // as one line holds it.
    auto join = [](const std::vector<std::string>& v, std::size_t most) {
        std::string out;
        for (std::size_t i = 0; i < v.size() && i < most; ++i) {
            out += (i ? ", " : "") + settingsLine(v[i]);
        }
        // With 17 adapters and a limit of 16, the first 16 are followed by ", ...". The absent
        // names are never cut, as their limit is the size of the list they came from.
        if (v.size() > most) out += ", ...";
        return out;
    };
    return "HARBO_ADAPTERS names " + join(absent, names.size()) +
           (absent.size() == 1 ? ", which is no network adapter" : ", which are no network adapters") +
           " of this machine (its adapters: " + (present.empty() ? std::string("none") : join(present, kNamesShown)) +
           "): LAN discovery meets no phone there";
}

}  // namespace platform
