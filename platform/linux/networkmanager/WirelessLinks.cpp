/*
 * Asks the kernel over generic netlink what a Wi-Fi radio can do, picks an access point's channel
 * from the answer, and adds or removes wireless interfaces. An operation first looks up nl80211's
 * family id, then sends its commands, and the nested attributes of the replies are walked by
 * forEachNested. readRadioFacts gathers the RadioFacts that accessPointChannel decides on, and
 * that decision asks the kernel nothing itself. withKernelDefaults wraps these kernel functions
 * for callers that hold a RadioLinks, which may carry replacements. Failures come back as false
 * with a text in error.
 */
#include "WirelessLinks.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GroupDhcp.h"
#include "Netlink.h"
#include "NmWlan.h"

namespace platform::networkmanager {
namespace {

// The bound of each of the kernel's answers.
constexpr std::chrono::milliseconds kBound{2000};

std::string errnoText(const std::string& what, int code) {
    return what + ": " + (code == ETIMEDOUT ? std::string("no answer in time") : std::strerror(code));
}

// nl80211's generic netlink family id; 0 with the reason when the kernel has no nl80211.
std::uint16_t nl80211Family(std::chrono::milliseconds bound, std::string& error) {
    genlmsghdr header{};
    header.cmd = CTRL_CMD_GETFAMILY;
    header.version = 1;
    // The kernel assigns nl80211's family id at run time, so it is looked up by name through the
    // controller, whose own id is fixed.
    NetlinkRequest request(GENL_ID_CTRL, 0, &header, sizeof header);
    request.addText(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    std::uint16_t id = 0;
    const int code = request.send(NETLINK_GENERIC, bound, [&](const nlmsghdr& answer) {
        if (answer.nlmsg_type != GENL_ID_CTRL) return;
        forEachAttribute(answer, GENL_HDRLEN, [&](std::uint16_t type, const void* data, std::size_t size) {
            if (type == CTRL_ATTR_FAMILY_ID && size >= sizeof id) std::memcpy(&id, data, sizeof id);
        });
    });
    // An answer without the id attribute counts as a failure too and is reported as ENOENT.
    // Callers can test for 0 alone, because no real family has that id.
    if (code != 0 || id == 0) error = errnoText("nl80211", code != 0 ? code : ENOENT);
    return code == 0 ? id : 0;
}

// Puts the generic netlink header in front, lets the caller append its attributes, and returns the
// code of send: 0 for success, otherwise an errno value that callers hand to errnoText.
int nl80211Request(std::uint16_t family, std::uint8_t command, const std::function<void(NetlinkRequest&)>& attributes,
                   std::chrono::milliseconds bound, std::uint16_t flags = 0,
                   const std::function<void(const nlmsghdr&)>& onAnswer = {}) {
    genlmsghdr header{};
    header.cmd = command;
    NetlinkRequest request(family, flags, &header, sizeof header);
    attributes(request);
    return request.send(NETLINK_GENERIC, bound, onAnswer);
}

// The attributes nested in an attribute's data, each as (type, data, size); malformed ones end the walk.
void forEachNested(const void* data, std::size_t size,
                   const std::function<void(std::uint16_t, const void*, std::size_t)>& each) {
    const auto* base = static_cast<const char*>(data);
    std::size_t at = 0;
    // A whole header must fit before it is read. This also keeps `size - at` below from wrapping
    // around, as `at` is less than size inside the loop.
    while (at + NLA_HDRLEN <= size) {
        const auto* a = reinterpret_cast<const nlattr*>(base + at);
        if (a->nla_len < NLA_HDRLEN || a->nla_len > size - at) return;
        // The upper bits of nla_type are flags (nested, byte order), so they are masked off before
        // the type is compared with a constant.
        each(static_cast<std::uint16_t>(a->nla_type & NLA_TYPE_MASK), base + at + NLA_HDRLEN, a->nla_len - NLA_HDRLEN);
        // Attributes start on 4-byte boundaries: one of length 6 carries 2 bytes of data and the
        // next begins 8 further on. If the last one lacks its padding, `at` passes size and the
        // loop ends.
        at += NLA_ALIGN(a->nla_len);
    }
}

// Copies rather than casts, so the data needs no alignment. A value that is too short reads as 0,
// which the callers take as "not given" for frequencies, limits and channel counts.
std::uint32_t u32Of(const void* data, std::size_t size) {
    std::uint32_t v = 0;
    if (size >= sizeof v) std::memcpy(&v, data, sizeof v);
    return v;
}

// One frequency of a band: where an access point may start.
void takeFrequency(const void* data, std::size_t size, RadioFacts& out) {
    std::uint32_t mhz = 0;
    bool usable = true;
    forEachNested(data, size, [&](std::uint16_t type, const void* value, std::size_t length) {
        switch (type) {
            case NL80211_FREQUENCY_ATTR_FREQ: mhz = u32Of(value, length); break;
            // These attributes are flags without data, so their presence alone rules the frequency
            // out. A frequency that requires radar detection is ruled out the same way as a
            // disabled one.
            case NL80211_FREQUENCY_ATTR_DISABLED:
            case NL80211_FREQUENCY_ATTR_NO_IR:
            case __NL80211_FREQUENCY_ATTR_NO_IBSS:
            case NL80211_FREQUENCY_ATTR_RADAR: usable = false; break;
            default: break;
        }
    });
    // Usability is judged after the whole walk, because a flag may come before or after the
    // frequency itself. A frequency reported twice is kept once, in the place of its first report;
    // accessPointChannel depends on that order on 2.4 GHz.
    if (mhz != 0 && usable &&
        std::find(out.accessPointFrequencies.begin(), out.accessPointFrequencies.end(), mhz) ==
            out.accessPointFrequencies.end()) {
        out.accessPointFrequencies.push_back(mhz);
    }
}

// One interface combination: can it hold a station and an access point at once? channels: how many
// channels it runs at once.
bool holdsStationAndAccessPoint(const void* data, std::size_t size, std::uint32_t& channels) {
    std::uint32_t total = 0;
    channels = 0;
    struct Limit {
        std::uint32_t max = 0;
        bool station = false;
        bool accessPoint = false;
    };
    std::vector<Limit> limits;
    forEachNested(data, size, [&](std::uint16_t type, const void* value, std::size_t length) {
        if (type == NL80211_IFACE_COMB_MAXNUM) total = u32Of(value, length);
        if (type == NL80211_IFACE_COMB_NUM_CHANNELS) channels = u32Of(value, length);
        if (type != NL80211_IFACE_COMB_LIMITS) return;
        // The type of each element here is just its position in the list, so it is ignored.
        forEachNested(value, length, [&](std::uint16_t, const void* limit, std::size_t limitLength) {
            Limit l;
            forEachNested(limit, limitLength, [&](std::uint16_t field, const void* v, std::size_t n) {
                if (field == NL80211_IFACE_LIMIT_MAX) l.max = u32Of(v, n);
                if (field != NL80211_IFACE_LIMIT_TYPES) return;
                // In this list the attribute's type is itself the interface type and it has no
                // data, so the type number is what gets compared.
                forEachNested(v, n, [&](std::uint16_t iftype, const void*, std::size_t) {
                    l.station = l.station || iftype == NL80211_IFTYPE_STATION;
                    l.accessPoint = l.accessPoint || iftype == NL80211_IFTYPE_AP;
                });
            });
            limits.push_back(l);
        });
    });
    // A station and an access point make two interfaces, so a combination allowing fewer in total
    // cannot hold both, whatever its limits say.
    if (total < 2) return false;
    for (std::size_t i = 0; i < limits.size(); ++i) {
        if (!limits[i].station || limits[i].max == 0) continue;
        for (std::size_t j = 0; j < limits.size(); ++j) {
            if (!limits[j].accessPoint || limits[j].max == 0) continue;
            // Two separate limits, one with a station and one with an access point, suffice with a
            // maximum of 1 each. A single limit naming both types must allow 2, since each
            // interface uses up one of its places.
            if (i != j || limits[i].max >= 2) return true;
        }
    }
    return false;
}

}  // namespace

// Adds to what out already holds instead of starting afresh, because the description of one radio
// is spread over several messages and this runs once for each of them.
void takeWiphyAttributes(const void* attributes, std::size_t size, RadioFacts& out) {
    forEachNested(attributes, size, [&](std::uint16_t type, const void* data, std::size_t length) {
        // The length includes the terminating NUL, so 1 means an empty name. strnlen keeps the
        // copy inside the attribute even when the NUL is absent.
        if (type == NL80211_ATTR_WIPHY_NAME && length > 1) {
            out.phy.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
        } else if (type == NL80211_ATTR_WIPHY_BANDS) {
            forEachNested(data, length, [&](std::uint16_t, const void* band, std::size_t bandLength) {
                forEachNested(band, bandLength, [&](std::uint16_t field, const void* v, std::size_t n) {
                    if (field != NL80211_BAND_ATTR_FREQS) return;
                    forEachNested(v, n, [&](std::uint16_t, const void* f, std::size_t fn) { takeFrequency(f, fn, out); });
                });
            });
        } else if (type == NL80211_ATTR_INTERFACE_COMBINATIONS) {
            forEachNested(data, length, [&](std::uint16_t, const void* combination, std::size_t combinationLength) {
                std::uint32_t channels = 0;
                if (holdsStationAndAccessPoint(combination, combinationLength, channels)) {
                    out.apBesideStation = true;
                    // The best matching combination counts: one that runs 1 channel and another
                    // that runs 2 give 2. Combinations that cannot hold both kinds of interface do
                    // not contribute.
                    out.channelsAtOnce = std::max(out.channelsAtOnce, channels);
                }
            });
        }
    });
}

// Finds the interface's radio, then a connected station on that radio, then the radio's own
// abilities; both later steps need the radio's index from the first. The bound is passed to each
// of the four requests, so the whole call can last several times as long. After a false return,
// out may be partly filled and is not to be used.
bool readRadioFacts(const std::string& interfaceName, std::chrono::milliseconds bound, RadioFacts& out,
                    std::string& error) {
    out = RadioFacts{};
    if (!plainInterfaceName(interfaceName)) {
        error = "not an interface name: " + interfaceName;
        return false;
    }
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        error = errnoText("no interface " + interfaceName, errno);
        return false;
    }
    const std::uint16_t family = nl80211Family(bound, error);
    if (family == 0) return false;
    auto attributesOf = [](const nlmsghdr& m, const std::function<void(const void*, std::size_t)>& take) {
        // The attributes follow the 16-byte netlink header and the 4-byte generic netlink header,
        // so they begin at byte 20.
        const std::size_t at = NLMSG_SPACE(GENL_HDRLEN);
        if (m.nlmsg_len > at) take(reinterpret_cast<const char*>(&m) + at, m.nlmsg_len - at);
    };
    // The radio of the interface.
    std::uint32_t wiphy = 0;
    // Radio indexes start at 0, so the value of wiphy cannot tell "not reported" from the first
    // radio.
    bool haveWiphy = false;
    int code = nl80211Request(
        family, NL80211_CMD_GET_INTERFACE, [&](NetlinkRequest& r) { r.addU32(NL80211_ATTR_IFINDEX, index); }, bound, 0,
        [&](const nlmsghdr& m) {
            if (m.nlmsg_type != family) return;
            attributesOf(m, [&](const void* a, std::size_t n) {
                forEachNested(a, n, [&](std::uint16_t type, const void* v, std::size_t length) {
                    if (type == NL80211_ATTR_WIPHY) {
                        wiphy = u32Of(v, length);
                        haveWiphy = true;
                    }
                });
            });
        });
    if (code != 0 || !haveWiphy) {
        // When the request succeeds but names no radio, code is 0 and would give a meaningless
        // text, so ENODEV stands in.
        error = errnoText(interfaceName + " is no wireless interface", code != 0 ? code : ENODEV);
        return false;
    }
    // A station of the same radio on a channel (connected).
    code = nl80211Request(
        family, NL80211_CMD_GET_INTERFACE, [](NetlinkRequest&) {}, bound, NLM_F_DUMP, [&](const nlmsghdr& m) {
            if (m.nlmsg_type != family) return;
            // The dump covers the interfaces of every radio. An entry without a radio index keeps
            // ~0u and so cannot be mistaken for one on radio 0.
            std::uint32_t radio = ~0u, iftype = 0, mhz = 0;
            std::string name;
            attributesOf(m, [&](const void* a, std::size_t n) {
                forEachNested(a, n, [&](std::uint16_t type, const void* v, std::size_t length) {
                    if (type == NL80211_ATTR_WIPHY) radio = u32Of(v, length);
                    if (type == NL80211_ATTR_IFTYPE) iftype = u32Of(v, length);
                    if (type == NL80211_ATTR_WIPHY_FREQ) mhz = u32Of(v, length);
                    if (type == NL80211_ATTR_IFNAME && length > 1) {
                        name.assign(static_cast<const char*>(v), strnlen(static_cast<const char*>(v), length));
                    }
                });
            });
            // A station without a frequency is not on a channel and does not constrain the access
            // point. With several connected stations on the radio, the first one reported is kept.
            if (radio == wiphy && iftype == NL80211_IFTYPE_STATION && mhz != 0 && out.stationFrequency == 0) {
                out.stationFrequency = mhz;
                out.stationInterface = name;
            }
        });
    if (code != 0) {
        error = errnoText("the interfaces of " + interfaceName + "'s radio", code);
        return false;
    }
    // The radio itself, split over several answers as newer kernels give it.
    code = nl80211Request(
        family, NL80211_CMD_GET_WIPHY,
        [&](NetlinkRequest& r) {
            r.addU32(NL80211_ATTR_WIPHY, wiphy);
            // A flag without data: it tells the kernel that the caller can put together a
            // description delivered in pieces.
            r.add(NL80211_ATTR_SPLIT_WIPHY_DUMP, nullptr, 0);
        },
        bound, NLM_F_DUMP, [&](const nlmsghdr& m) {
            if (m.nlmsg_type != family) return;
            attributesOf(m, [&](const void* a, std::size_t n) { takeWiphyAttributes(a, n, out); });
        });
    if (code != 0) {
        error = errnoText("the radio of " + interfaceName, code);
        return false;
    }
    return true;
}

// Decides from the facts alone. A connected station comes first and outweighs the wanted band:
// with a station on 5180 MHz, where an access point is allowed, the result is 5180 even if 5 GHz
// was not asked for. fellBack explains a result other than the one wanted; refused means that no
// access point can run.
ChannelChoice accessPointChannel(bool fiveGigahertz, const RadioFacts& facts, const std::string& radio) {
    constexpr std::uint32_t kMiddleOf2Ghz = 2437;  // channel 6
    const auto& allowed = facts.accessPointFrequencies;
    auto allows = [&](std::uint32_t mhz) { return std::find(allowed.begin(), allowed.end(), mhz) != allowed.end(); };
    const std::string at = radio + (facts.phy.empty() ? std::string() : " (" + facts.phy + ")");
    ChannelChoice choice;
    if (facts.stationFrequency != 0) {
        const std::uint32_t station = facts.stationFrequency;
        const std::string channel = std::to_string(channelOfFrequency(station));
        const bool oneAtATime = facts.channelsAtOnce == 1;
        if (allows(station)) {
            choice.frequency = station;
            // Only a missed wish for 5 GHz is explained. With a station on 2437 MHz, for example,
            // the text names channel 6 and gives the reason according to how many channels the
            // radio runs at once.
            if (fiveGigahertz && !isFiveGigahertz(station)) {
                choice.fellBack = "the access point runs on 2.4 GHz channel " + channel + ", not on 5 GHz: the radio of " +
                                  at +
                                  (facts.channelsAtOnce > 1 ? std::string(" keeps it on the channel of its Wi-Fi connection")
                                                            : " runs one channel at a time and its Wi-Fi connection uses "
                                                              "that one");
            }
            return choice;
        }
        const std::string forbidden = "the radio of " + at + " may start no access point on channel " + channel +
                                      ", where its Wi-Fi connection is (the regulatory domain forbids it there)";
        if (oneAtATime) {
            // Beside the station it runs on the station's channel or not at all.
            choice.refused = forbidden + ", and it runs one channel at a time, so no access point can run beside that "
                                         "connection";
            return choice;
        }
        // The frequency is still unset here, so control goes on to the 2.4 GHz choice below, also
        // when 5 GHz was wanted. The text is completed there with the channel that was chosen.
        choice.fellBack = forbidden;
    } else if (fiveGigahertz) {
        for (const std::uint32_t mhz : allowed) {
            // Takes the lowest 5 GHz frequency whatever the order of the list: 5200 followed by
            // 5180 gives 5180.
            if (isFiveGigahertz(mhz) && (choice.frequency == 0 || mhz < choice.frequency)) choice.frequency = mhz;
        }
        if (choice.frequency != 0) return choice;
        choice.fellBack = "the radio of " + at +
                          " may start no access point on 5 GHz in this regulatory domain (no country set gives none)";
    }
    // 2.4 GHz: channel 6, or the first the domain lets an access point start on.
    std::uint32_t twoPointFour = 0;
    if (allows(kMiddleOf2Ghz)) {
        twoPointFour = kMiddleOf2Ghz;
    } else {
        for (const std::uint32_t mhz : allowed) {
            // The range runs from channel 1 (2412 MHz) to channel 14 (2484 MHz). The first match
            // in the radio's own order is taken, not the lowest.
            if (mhz >= 2412 && mhz <= 2484) {
                twoPointFour = mhz;
                break;
            }
        }
    }
    // With no 2.4 GHz frequency in the list, channel 6 is still returned, so a choice that is not
    // refused carries a frequency.
    choice.frequency = twoPointFour != 0 ? twoPointFour : kMiddleOf2Ghz;
    // The text is empty when 2.4 GHz was asked for and no station is connected, as nothing was
    // given up then.
    if (!choice.fellBack.empty()) {
        choice.fellBack += ": the access point runs on 2.4 GHz channel " +
                           std::to_string(channelOfFrequency(choice.frequency)) + " instead";
    }
    return choice;
}

// Fills in only the functions the caller left empty, so a replacement already set stays in use,
// and passes the other members through unchanged.
RadioLinks withKernelDefaults(RadioLinks links) {
    if (!links.add) {
        links.add = [](const std::string& radio, const std::string& name, const std::array<std::uint8_t, 6>& address,
                       std::string& error) { return addWirelessInterface(radio, name, address, kBound, error); };
    }
    if (!links.remove) {
        links.remove = [](const std::string& name) {
            // A remove function returns nothing, so the reason for a failed removal ends here.
            // Code that needs it calls removeWirelessInterface directly.
            std::string error;
            removeWirelessInterface(name, kBound, error);
        };
    }
    if (!links.facts) {
        links.facts = [](const std::string& name, RadioFacts& out, std::string& error) {
            return readRadioFacts(name, kBound, out, error);
        };
    }
    return links;
}

// Creates the interface on the same radio as an existing one. Both names are checked before
// anything reaches the kernel, and a name already in use is an error rather than a reuse, so after
// true the interface is one this call made.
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
    // The name is taken: whoever made that interface keeps it.
    if (::if_nametoindex(name.c_str()) != 0) {
        error = "an interface named " + name + " is there already (another service's, another program's or a "
                "user's: it is left alone)";
        return false;
    }
    const std::uint16_t family = nl80211Family(bound, error);
    if (family == 0) return false;
    const int code = nl80211Request(
        family, NL80211_CMD_NEW_INTERFACE,
        [&](NetlinkRequest& r) {
            // The radio is identified by the index of an interface it already has, so its own
            // index need not be looked up.
            r.addU32(NL80211_ATTR_IFINDEX, radioIndex);
            r.addText(NL80211_ATTR_IFNAME, name);
            // The interface starts out as a station, whatever it is used for later. Its hardware
            // address is part of the same request, so it does not exist with another address
            // first.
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

// True means that the interface is gone, not that this call removed it, so removing the same name
// twice succeeds both times.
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
    // ENODEV means that the interface disappeared between the lookup of its index and this
    // request, which is the result that was wanted.
    if (code != 0 && code != ENODEV) {
        error = errnoText("removing " + name, code);
        return false;
    }
    return true;
}

}  // namespace platform::networkmanager
