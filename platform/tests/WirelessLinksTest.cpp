// What the backends read of a radio (nl80211's answers) and the channel an access point starts on.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <net/if.h>

#include <cstring>

#include "networkmanager/WirelessLinks.h"

namespace {

using namespace platform::networkmanager;

// Netlink attributes as the kernel nests them.
struct Attributes {
    // Finished attributes back to back. Each is padded to a multiple of four bytes, so the end of
    // this buffer is where the next header may start.
    std::vector<char> bytes;
    // Appends one attribute: header, payload, padding. A payload of 5 bytes has the length 4 + 5 =
    // 9 in its header but takes 12 bytes in the buffer.
    Attributes& add(std::uint16_t type, const void* data, std::size_t size) {
        const std::size_t at = bytes.size();
        // The new bytes are zero, so the padding needs no writing of its own.
        bytes.resize(at + NLA_ALIGN(NLA_HDRLEN + size));
        // The length counts header and payload without the padding. The field has 16 bits, so one
        // attribute, everything nested in it included, must stay under 64 KiB.
        nlattr a{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
        std::memcpy(bytes.data() + at, &a, sizeof a);
        // A flag comes with a null pointer and size 0, and memcpy must not be given a null pointer
        // even for no bytes.
        if (size > 0) std::memcpy(bytes.data() + at + NLA_HDRLEN, data, size);
        return *this;
    }
    Attributes& u32(std::uint16_t type, std::uint32_t v) { return add(type, &v, sizeof v); }
    // A flag has no payload: that it is present is its whole meaning.
    Attributes& flag(std::uint16_t type) { return add(type, nullptr, 0); }
    // Copies the inner bytes as they are now, so a tree is built from the inside out; what is
    // added to inner later does not show. The nested bit shares the type field, so a reader has to
    // mask it off before comparing types.
    Attributes& nest(std::uint16_t type, const Attributes& inner) {
        return add(static_cast<std::uint16_t>(type | NLA_F_NESTED), inner.bytes.data(), inner.bytes.size());
    }
};

Attributes frequency(std::uint32_t mhz, std::initializer_list<std::uint16_t> flags = {}) {
    Attributes f;
    f.u32(NL80211_FREQUENCY_ATTR_FREQ, mhz);
    for (auto flag : flags) f.flag(flag);
    return f;
}

// One limit of a combination: at most max interfaces, taken together, of the given types. The
// types are a set of flags whose attribute numbers are the interface types themselves.
Attributes limit(std::uint32_t max, std::initializer_list<std::uint16_t> types) {
    Attributes t;
    for (auto type : types) t.flag(type);
    Attributes l;
    l.u32(NL80211_IFACE_LIMIT_MAX, max).nest(NL80211_IFACE_LIMIT_TYPES, t);
    return l;
}

// A combination lets interfaces run together when every limit holds and their sum stays within
// total. The limits are numbered from 1 as a plain list; the number has no meaning of its own.
Attributes combination(std::uint32_t total, std::initializer_list<Attributes> limits, std::uint32_t channels = 1) {
    Attributes list;
    std::uint16_t i = 1;
    for (const auto& l : limits) list.nest(i++, l);
    Attributes c;
    c.nest(NL80211_IFACE_COMB_LIMITS, list)
        .u32(NL80211_IFACE_COMB_MAXNUM, total)
        .u32(NL80211_IFACE_COMB_NUM_CHANNELS, channels);
    return c;
}

Attributes wiphyWith(const Attributes& combinations) {
    // One channel for each reason to leave it out: 2472 and 5180 are no-IR, 5260 is radar, 5745 is
    // disabled. Only 2412 and 2437 remain for an access point.
    Attributes freqs2, freqs5;
    freqs2.nest(0, frequency(2412)).nest(1, frequency(2437)).nest(2, frequency(2472, {NL80211_FREQUENCY_ATTR_NO_IR}));
    freqs5.nest(0, frequency(5180, {NL80211_FREQUENCY_ATTR_NO_IR, __NL80211_FREQUENCY_ATTR_NO_IBSS}))
        .nest(1, frequency(5260, {NL80211_FREQUENCY_ATTR_RADAR}))
        .nest(2, frequency(5745, {NL80211_FREQUENCY_ATTR_DISABLED}));
    Attributes band2, band5, bands;
    band2.nest(NL80211_BAND_ATTR_FREQS, freqs2);
    band5.nest(NL80211_BAND_ATTR_FREQS, freqs5);
    bands.nest(NL80211_BAND_2GHZ, band2).nest(NL80211_BAND_5GHZ, band5);
    Attributes w;
    // The 5 bytes are "phy3" with its terminating zero, which must not end up in the name that is
    // read.
    w.add(NL80211_ATTR_WIPHY_NAME, "phy3", 5).nest(NL80211_ATTR_WIPHY_BANDS, bands);
    w.nest(NL80211_ATTR_INTERFACE_COMBINATIONS, combinations);
    return w;
}

// A radio's answers: its access point's channels (neither disabled, nor no-IR, nor radar), whether
// one of its interface combinations holds a station and an access point, and on how many channels
// at once such a one runs.
TEST(WirelessLinks, TheRadiosAnswersGiveItsAccessPointChannelsAndWhetherItRunsOneBesideAStation) {
    struct Case {
        const char* what;
        Attributes combinations;
        bool beside;
        std::uint32_t channels;
    };
    Attributes simulated, oneAtATime, stationOnly, twoLimits, twoChannels, twoChannelsElsewhere;
    // A mac80211_hwsim radio: stations, access points and groups together, any number.
    simulated.nest(1, combination(2048, {limit(1, {NL80211_IFTYPE_ADHOC}),
                                         limit(2048, {NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP, NL80211_IFTYPE_P2P_GO}),
                                         limit(1, {NL80211_IFTYPE_P2P_DEVICE})}));
    // Both types share a limit of 1 and the total is 1, so either may run but never the two
    // together. The case then expects 0 channels.
    oneAtATime.nest(1, combination(1, {limit(1, {NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP})}));
    // The total of 2 would leave room for a second interface, but no limit admits an access point.
    stationOnly.nest(1, combination(2, {limit(1, {NL80211_IFTYPE_STATION}), limit(1, {NL80211_IFTYPE_P2P_DEVICE})}));
    // The first combination has an access point without room for a station; the answer is in the
    // second, so the reader must not stop at the first.
    twoLimits.nest(1, combination(1, {limit(1, {NL80211_IFTYPE_AP})}))
        .nest(2, combination(2, {limit(1, {NL80211_IFTYPE_STATION}), limit(1, {NL80211_IFTYPE_AP})}));
    // mac80211_hwsim loaded with channels=2: the same combination on two channels at once.
    twoChannels.nest(1, combination(2048, {limit(2048, {NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP})}, 2));
    // Two channels only where no access point runs beside a station.
    twoChannelsElsewhere.nest(1, combination(2, {limit(2, {NL80211_IFTYPE_STATION})}, 2))
        .nest(2, combination(2, {limit(1, {NL80211_IFTYPE_STATION}), limit(1, {NL80211_IFTYPE_AP})}, 1));
    const std::vector<Case> cases{
        {"a simulated radio", simulated, true, 1},
        {"one interface at a time", oneAtATime, false, 0},
        {"stations and a P2P device only", stationOnly, false, 0},
        {"its second combination", twoLimits, true, 1},
        {"two channels at once", twoChannels, true, 2},
        {"two channels, but not beside a station", twoChannelsElsewhere, true, 1},
        {"no combinations", Attributes{}, false, 0},
    };
    for (const auto& c : cases) {
        const Attributes w = wiphyWith(c.combinations);
        // Fresh for each case, because takeWiphyAttributes adds to what the facts already hold.
        RadioFacts facts;
        takeWiphyAttributes(w.bytes.data(), w.bytes.size(), facts);
        EXPECT_EQ(facts.apBesideStation, c.beside) << c.what;
        EXPECT_EQ(facts.channelsAtOnce, c.channels) << c.what;
        EXPECT_EQ(facts.phy, "phy3") << c.what;
        EXPECT_EQ(facts.accessPointFrequencies, (std::vector<std::uint32_t>{2412, 2437})) << c.what;
    }
    // A split dump: answers add up; a truncated attribute ends the walk without reading past it.
    RadioFacts facts;
    const Attributes w = wiphyWith(simulated);
    // Three bytes short, the last attribute (the combinations) claims more than is left. The name
    // and the bands before it are whole, so their two channels are still taken.
    takeWiphyAttributes(w.bytes.data(), w.bytes.size() - 3, facts);
    Attributes more, band, freqs, bands;
    freqs.nest(0, frequency(5200));
    band.nest(NL80211_BAND_ATTR_FREQS, freqs);
    bands.nest(NL80211_BAND_5GHZ, band);
    more.nest(NL80211_ATTR_WIPHY_BANDS, bands);
    // The second part of the dump goes into the same facts: 5200 joins 2412 and 2437 and does not
    // replace them.
    takeWiphyAttributes(more.bytes.data(), more.bytes.size(), facts);
    EXPECT_EQ(facts.accessPointFrequencies, (std::vector<std::uint32_t>{2412, 2437, 5200}));
}

// Where an access point starts, and the log's line when that is not what was asked for.
TEST(WirelessLinks, AnAccessPointStartsOnAChannelTheDomainAllowsAndBesideAStationOnItsChannel) {
    // Channels 1 to 11 of 2.4 GHz, 5 MHz apart from 2412, and none of 5 GHz. Channel 6 is 2412 + 5
    // * 5 = 2437.
    const std::vector<std::uint32_t> world{2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462};
    std::vector<std::uint32_t> country = world;
    // Channels 36, 40, 44 and 48: on 5 GHz the number is (MHz - 5000) / 5, so 5180 is 36.
    for (std::uint32_t mhz : {5180u, 5200u, 5220u, 5240u}) country.push_back(mhz);
    struct Case {
        const char* what;
        bool five;
        std::vector<std::uint32_t> allowed;
        std::uint32_t station;
        std::uint32_t frequency;  // 0: refused
        const char* line;         // the log's line; "" for none
        // Unknown is not the same as one at a time: beside a station on forbidden channel 36, a
        // radio that does not say falls back to channel 6, while one that says 1 is refused.
        std::uint32_t channels = 0;  // at once; 0: the radio does not say
        const char* refused = "";
    };
    // With no station, 2.4 GHz prefers channel 6 and 5 GHz prefers 36. Where the preferred one is
    // forbidden another allowed channel is taken: {2437, 5220, 5200} gives 5200, though 5220
    // stands before it. A station's channel comes before the wish for 5 GHz wherever it is
    // allowed. An empty list still gives channel 6, without a line.
    const std::vector<Case> cases{
        {"2.4 GHz", false, world, 0, 2437, ""},
        {"5 GHz, no country set", true, world, 0, 2437,
         "the radio of wlan0 (phy0) may start no access point on 5 GHz in this regulatory domain (no country set gives "
         "none): the access point runs on 2.4 GHz channel 6 instead"},
        {"5 GHz, a country's domain", true, country, 0, 5180, ""},
        {"5 GHz, channel 36 forbidden", true, {2437, 5220, 5200}, 0, 5200, ""},
        {"2.4 GHz without channel 6", false, {2412, 2417, 5180}, 0, 2412, ""},
        {"beside a station on channel 1", false, world, 2412, 2412, ""},
        {"5 GHz beside a 2.4 GHz station", true, country, 2412, 2412,
         "the access point runs on 2.4 GHz channel 1, not on 5 GHz: the radio of wlan0 (phy0) runs one channel at a "
         "time and its Wi-Fi connection uses that one"},
        {"beside a 5 GHz station", true, country, 5200, 5200, ""},
        {"beside a station on a no-IR 5 GHz channel", false, world, 5180, 2437,
         "the radio of wlan0 (phy0) may start no access point on channel 36, where its Wi-Fi connection is (the "
         "regulatory domain forbids it there): the access point runs on 2.4 GHz channel 6 instead"},
        {"beside a station on a no-IR 5 GHz channel, two channels at once", false, world, 5180, 2437,
         "the radio of wlan0 (phy0) may start no access point on channel 36, where its Wi-Fi connection is (the "
         "regulatory domain forbids it there): the access point runs on 2.4 GHz channel 6 instead",
         2},
        {"beside a station on a no-IR 5 GHz channel, one channel at a time", true, country, 5260, 0, "", 1,
         "the radio of wlan0 (phy0) may start no access point on channel 52, where its Wi-Fi connection is (the "
         "regulatory domain forbids it there), and it runs one channel at a time, so no access point can run beside "
         "that connection"},
        {"beside a station on channel 1, one channel at a time", false, world, 2412, 2412, "", 1},
        {"5 GHz beside a 2.4 GHz station, two channels at once", true, country, 2412, 2412,
         "the access point runs on 2.4 GHz channel 1, not on 5 GHz: the radio of wlan0 (phy0) keeps it on the channel "
         "of its Wi-Fi connection",
         2},
        {"nothing allowed at all", false, {}, 0, 2437, ""},
    };
    for (const auto& c : cases) {
        RadioFacts facts;
        facts.phy = "phy0";
        facts.accessPointFrequencies = c.allowed;
        facts.stationFrequency = c.station;
        facts.channelsAtOnce = c.channels;
        const ChannelChoice choice = accessPointChannel(c.five, facts, "wlan0");
        EXPECT_EQ(choice.frequency, c.frequency) << c.what;
        // Whole texts are compared, and an empty one must be empty: a choice that went as asked
        // says nothing, and a refusal gives its reason in refused and not here.
        EXPECT_EQ(choice.fellBack, c.line) << c.what;
        EXPECT_EQ(choice.refused, c.refused) << c.what;
    }
}

// An interface of the name to be added that is there already is someone else's: it is left alone
// and the add fails, before anything is asked of the kernel.
TEST(WirelessLinks, AnInterfaceOfTheNameToBeAddedIsLeftAloneAndTheAddFails) {
    std::string error;
    // The loopback interface serves as a name that is surely taken. It is no radio either, so the
    // exact message below also shows that the name was looked at first.
    EXPECT_FALSE(addWirelessInterface("lo", "lo", {0x02, 0, 0, 0, 0, 1}, std::chrono::milliseconds(2000), error));
    EXPECT_EQ(error, "an interface named lo is there already (another service's, another program's or a user's: it is "
                     "left alone)");
    // A nonzero index means the interface still exists after the failed add.
    EXPECT_NE(::if_nametoindex("lo"), 0u);
}

}  // namespace
