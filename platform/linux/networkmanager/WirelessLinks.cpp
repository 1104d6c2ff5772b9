#include "WirelessLinks.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "GroupDhcp.h"
#include "Netlink.h"

namespace platform::networkmanager {
namespace {

std::string errnoText(const std::string& what, int code) {
    return what + ": " + (code == ETIMEDOUT ? std::string("no answer in time") : std::strerror(code));
}

// nl80211's generic netlink family id; 0 with the reason when the kernel has no nl80211.
std::uint16_t nl80211Family(std::chrono::milliseconds bound, std::string& error) {
    genlmsghdr header{};
    header.cmd = CTRL_CMD_GETFAMILY;
    header.version = 1;
    NetlinkRequest request(GENL_ID_CTRL, 0, &header, sizeof header);
    request.addText(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    std::uint16_t id = 0;
    const int code = request.send(NETLINK_GENERIC, bound, [&](const nlmsghdr& answer) {
        if (answer.nlmsg_type != GENL_ID_CTRL) return;
        forEachAttribute(answer, GENL_HDRLEN, [&](std::uint16_t type, const void* data, std::size_t size) {
            if (type == CTRL_ATTR_FAMILY_ID && size >= sizeof id) std::memcpy(&id, data, sizeof id);
        });
    });
    if (code != 0 || id == 0) error = errnoText("nl80211", code != 0 ? code : ENOENT);
    return code == 0 ? id : 0;
}

int nl80211Request(std::uint16_t family, std::uint8_t command, const std::function<void(NetlinkRequest&)>& attributes,
                   std::chrono::milliseconds bound) {
    genlmsghdr header{};
    header.cmd = command;
    NetlinkRequest request(family, 0, &header, sizeof header);
    attributes(request);
    return request.send(NETLINK_GENERIC, bound);
}

}  // namespace

bool addWirelessInterface(const std::string& radio, const std::string& name, const std::array<std::uint8_t, 6>& address,
                          std::chrono::milliseconds bound, std::string& error) {
    if (!plainInterfaceName(radio) || !plainInterfaceName(name)) {
        error = "not an interface name: " + radio + " " + name;
        return false;
    }
    const unsigned radioIndex = ::if_nametoindex(radio.c_str());
    if (radioIndex == 0) {
        error = errnoText("no interface " + radio, errno);
        return false;
    }
    const std::uint16_t family = nl80211Family(bound, error);
    if (family == 0) return false;
    // One left from a run that ended without removing it.
    if (const unsigned stale = ::if_nametoindex(name.c_str()); stale != 0) {
        nl80211Request(family, NL80211_CMD_DEL_INTERFACE, [&](NetlinkRequest& r) { r.addU32(NL80211_ATTR_IFINDEX, stale); },
                       bound);
    }
    const int code = nl80211Request(
        family, NL80211_CMD_NEW_INTERFACE,
        [&](NetlinkRequest& r) {
            r.addU32(NL80211_ATTR_IFINDEX, radioIndex);
            r.addText(NL80211_ATTR_IFNAME, name);
            r.addU32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
            r.add(NL80211_ATTR_MAC, address.data(), address.size());
        },
        bound);
    if (code != 0) {
        error = errnoText("adding " + name + " on the radio of " + radio, code);
        return false;
    }
    return true;
}

bool removeWirelessInterface(const std::string& name, std::chrono::milliseconds bound, std::string& error) {
    if (!plainInterfaceName(name)) {
        error = "not an interface name: " + name;
        return false;
    }
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return true;
    const std::uint16_t family = nl80211Family(bound, error);
    if (family == 0) return false;
    const int code = nl80211Request(
        family, NL80211_CMD_DEL_INTERFACE, [&](NetlinkRequest& r) { r.addU32(NL80211_ATTR_IFINDEX, index); }, bound);
    if (code != 0 && code != ENODEV) {
        error = errnoText("removing " + name, code);
        return false;
    }
    return true;
}

}  // namespace platform::networkmanager
