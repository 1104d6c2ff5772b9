/*
 * Checks how Settings::fromEnvironment turns the process environment into settings, or refuses
 * with an empty result and a reason in err. Each test holds an EnvGuard and sets or unsets
 * variables through it, a null value meaning unset. The environment is read anew by each call, so
 * a variable has to be set before the call that should see it. The tests cover defaults and
 * overrides, then lists and values that must be refused, and last the exact wording of a refusal.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "EnvGuard.h"
#include "platform/settings.h"

using platform::Settings;
using platform::testing::EnvGuard;

TEST(Settings, DefaultsAreTheSystemConstants) {
    EnvGuard env;
    // Variables inherited from the shell that runs the tests would replace the defaults checked
    // below, so they are unset first.
    for (const char* k : {"HARBO_STATE_DIR", "HARBO_BIND_ADDRESS", "HARBO_PORT_COMMAND", "HARBO_PORT_KAPO", "HARBO_PORT_TARNBOX",
                          "HARBO_PORT_USAGE", "HARBO_PORT_PUSH", "HARBO_PORT_SSDP", "HARBO_SSDP_GROUP", "HARBO_PORT_LAN",
                          "HARBO_HOTSPOT_PASSPHRASE"})
        env.set(k, nullptr);
    // XDG_STATE_HOME gives the parent directory and "/harbo" is appended, so "/var/tmp/xdg"
    // becomes "/var/tmp/xdg/harbo". HARBO_STATE_DIR has to be unset for this, as it is used
    // exactly as given.
    env.set("XDG_STATE_HOME", "/var/tmp/xdg");
    std::string err;
    auto s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s) << err;
    // No published passphrase: the service makes the install's own (hotspot_passphrase.h).
    EXPECT_EQ(s->hotspotPassphrase, "");
    EXPECT_EQ(s->stateDir, "/var/tmp/xdg/harbo");
    EXPECT_EQ(s->bindAddress, "127.0.0.1");
    EXPECT_EQ(s->portCommand, 9197);
    EXPECT_EQ(s->portKapo, 9198);
    EXPECT_EQ(s->portTarnbox, 9199);
    EXPECT_EQ(s->portUsage, 9997);
    EXPECT_EQ(s->portPush, 13601);
    EXPECT_EQ(s->portSsdp, 2200);
    EXPECT_EQ(s->ssdpGroup, "239.255.255.250");
    EXPECT_EQ(s->portLan, 10191);
    // Without XDG_STATE_HOME the state directory falls back to ".local/state" below HOME, the
    // default of the XDG convention.
    env.set("XDG_STATE_HOME", nullptr);
    env.set("HOME", "/home/someone");
    EXPECT_EQ(Settings::fromEnvironment(err)->stateDir, "/home/someone/.local/state/harbo");
}

TEST(Settings, EnvironmentOverridesAndBadValues) {
    EnvGuard env;
    env.set("HARBO_STATE_DIR", "/tmp/state");
    // Port 0 is accepted and kept as 0; on a bind it asks the system for a free port.
    env.set("HARBO_PORT_COMMAND", "0");
    env.set("HARBO_BIND_ADDRESS", "0.0.0.0");
    std::string err;
    auto s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stateDir, "/tmp/state");
    EXPECT_EQ(s->portCommand, 0);
    EXPECT_EQ(s->bindAddress, "0.0.0.0");
    // The drive root is derived from the state directory, so overriding HARBO_STATE_DIR moves it
    // as well.
    EXPECT_EQ(s->driveRoot(), "/tmp/state/drive");
    // 65536 is one past the largest 16-bit port and -1 lies below the range. "12ab" and " 80" show
    // that the whole value must be digits: a parser that skips blanks or stops at the first letter
    // would read 12 and 80.
    for (const char* bad : {"65536", "-1", "12ab", " 80"}) {
        env.set("HARBO_PORT_LAN", bad);
        EXPECT_FALSE(Settings::fromEnvironment(err)) << bad;
        EXPECT_NE(err.find("HARBO_PORT_LAN"), std::string::npos);
    }
}

TEST(Settings, TheHotspotPassphraseMustBeOneAHotspotCanCarry) {
    EnvGuard env;
    env.set("HARBO_STATE_DIR", "/tmp/state");
    // A WPA passphrase is 8 to 63 printable ASCII characters, or 64 hex digits that are the key
    // itself. So 64 times 'F' passes and 64 times 'g' does not, 7 characters are too few and 65
    // too many. A tab is not printable, and the accented letter is two bytes outside ASCII.
    const struct {
        std::string passphrase;
        bool accepted;
    } cases[] = {
        {"90817263", true},
        {std::string(63, '~'), true},
        {std::string(64, 'F'), true},
        {"1234567", false},
        {std::string(64, 'g'), false},
        {std::string(65, 'a'), false},
        {"pass\tword", false},
        {"caf\xC3\xA9-secret", false},
    };
    for (const auto& c : cases) {
        env.set("HARBO_HOTSPOT_PASSPHRASE", c.passphrase.c_str());
        std::string err;
        const auto s = Settings::fromEnvironment(err);
        EXPECT_EQ(s.has_value(), c.accepted) << c.passphrase;
        if (s) {
            EXPECT_EQ(s->hotspotPassphrase, c.passphrase);
        } else {
            // The refusal names the variable but leaves the value out, unlike the settings whose
            // refusals quote it, because this value is a secret that would end up wherever err is
            // printed.
            EXPECT_NE(err.find("HARBO_HOTSPOT_PASSPHRASE"), std::string::npos);
            EXPECT_EQ(err.find(c.passphrase), std::string::npos) << "the refused secret is not repeated";
        }
    }
}

TEST(Settings, AllowedOriginsList) {
    EnvGuard env;
    env.set("HARBO_ALLOWED_ORIGINS", nullptr);
    std::string err;
    EXPECT_TRUE(Settings::fromEnvironment(err)->allowedOrigins.empty());
    // The commas split this into four items: the first origin with blanks around it, an empty one,
    // the second origin with a tab after it, and a blank one. Items are trimmed and empty ones
    // dropped, which leaves two origins in their order.
    env.set("HARBO_ALLOWED_ORIGINS", " http://localhost:5173 ,,https://app.example\t, ");
    const auto s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->allowedOrigins, (std::vector<std::string>{"http://localhost:5173", "https://app.example"}));
}

TEST(Settings, AdapterNamesAndTheSimulatedWorldFile) {
    EnvGuard env;
    env.set("HARBO_ADAPTERS", nullptr);
    env.set("HARBO_SIM_WORLD", nullptr);
    std::string err;
    auto s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s) << err;
    EXPECT_FALSE(s->realAdapters.has_value());  // every real adapter
    EXPECT_TRUE(s->simWorldFile.empty());

    EXPECT_TRUE(s->systemServices) << "no simulated world: the machine's own services";

    // Naming a world file also turns systemServices off, so this one variable moves the program
    // from the machine's services to simulated ones.
    env.set("HARBO_SIM_WORLD", "/srv/world.json");
    EXPECT_EQ(Settings::fromEnvironment(err)->simWorldFile, "/srv/world.json");
    EXPECT_FALSE(Settings::fromEnvironment(err)->systemServices);

    // "none" yields a list that is present but empty, which differs from the absent list an unset
    // variable gives. Unlike the allowed origins, an empty item here refuses the whole value, as
    // "eth0," and "," show. The 16-character name is one too long, since Linux interface names
    // hold at most 15 characters.
    const struct {
        const char* value;
        std::optional<std::vector<std::string>> names;  // nullopt: rejected
    } cases[] = {
        {"none", std::vector<std::string>{}},
        {"eth0", std::vector<std::string>{"eth0"}},
        {"eth0, wlan0", std::vector<std::string>{"eth0", "wlan0"}},
        {"enp0s31f6,wlp2s0", std::vector<std::string>{"enp0s31f6", "wlp2s0"}},
        {"eth0,", std::nullopt},
        {",", std::nullopt},
        {"eth0:1", std::nullopt},
        {"../x", std::nullopt},
        {"a-name-of-16-chr", std::nullopt},
        {"a name", std::nullopt},
    };
    for (const auto& c : cases) {
        env.set("HARBO_ADAPTERS", c.value);
        // Emptied so that the variable name looked for below can only come from this case's
        // refusal.
        err.clear();
        auto got = Settings::fromEnvironment(err);
        if (!c.names) {
            EXPECT_FALSE(got) << c.value;
            EXPECT_NE(err.find("HARBO_ADAPTERS"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(got) << c.value << ": " << err;
        EXPECT_EQ(got->realAdapters, c.names) << c.value;
    }
}

TEST(Settings, TheWifiMayGoToTheSystemServicesBesideASimulatedWorld) {
    EnvGuard env;
    env.set("HARBO_WIFI", nullptr);
    env.set("HARBO_SIM_WORLD", "/srv/world.json");
    std::string err;
    auto s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s) << err;
    EXPECT_FALSE(s->systemServices);
    EXPECT_FALSE(s->systemWifi);

    // HARBO_WIFI changes systemWifi alone: systemServices still follows the world file, so the two
    // flags can differ.
    env.set("HARBO_WIFI", "system");
    s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s) << err;
    EXPECT_FALSE(s->systemServices);  // the phones and the other areas stay simulated
    EXPECT_TRUE(s->systemWifi);

    // The word must match exactly: another case, another word or a trailing comma is refused
    // instead of being taken as unset.
    for (const char* bad : {"System", "simulated", "system,"}) {
        env.set("HARBO_WIFI", bad);
        err.clear();
        EXPECT_FALSE(Settings::fromEnvironment(err)) << bad;
        EXPECT_NE(err.find("HARBO_WIFI"), std::string::npos) << bad;
    }
    env.set("HARBO_WIFI", "");  // empty as unset
    s = Settings::fromEnvironment(err);
    ASSERT_TRUE(s) << err;
    EXPECT_FALSE(s->systemWifi);
    // Settings built from a state directory alone have the same Wi-Fi default.
    EXPECT_FALSE(Settings::withStateDir("/tmp/x").systemWifi);
}

// The Wi-Fi daemons' read bound: their default, or a number of milliseconds within its range.
TEST(Settings, TheWifiDaemonsReadBoundIsTheirDefaultOrMillisecondsInItsRange) {
    EnvGuard env;
    using std::chrono::milliseconds;
    // Both ends of the range belong to it: 100 and 60000 pass, 99 and 60001 do not. An empty value
    // counts as unset and gives 2000. The 20-digit number is larger than 64 bits can hold, so it
    // must be refused and not wrapped into the range.
    const struct {
        const char* value;  // null: unset
        std::optional<milliseconds> bound;  // nullopt: refused
    } cases[] = {
        {nullptr, milliseconds(2000)}, {"", milliseconds(2000)}, {"100", milliseconds(100)},
        {"30000", milliseconds(30000)}, {"60000", milliseconds(60000)}, {"99", std::nullopt},
        {"60001", std::nullopt}, {"-5", std::nullopt}, {"2s", std::nullopt}, {" 500", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // A null pointer can be neither streamed nor made into a std::string, so the unset case
        // gets a printable name.
        const std::string shown = c.value ? c.value : "(unset)";
        env.set("HARBO_WIFI_READ_MS", c.value);
        std::string err;
        const auto s = Settings::fromEnvironment(err);
        if (!c.bound) {
            EXPECT_FALSE(s) << shown;
            // The whole message is compared, quotes included. Joining c.value is possible because
            // the null case has a bound and does not come here.
            EXPECT_EQ(err, std::string("HARBO_WIFI_READ_MS is not a number of milliseconds from 100 to 60000: '") +
                               c.value + "'");
            continue;
        }
        ASSERT_TRUE(s) << shown << ": " << err;
        EXPECT_EQ(s->wifiReadBound, *c.bound) << shown;
    }
    EXPECT_EQ(Settings::withStateDir("/tmp/x").wifiReadBound, milliseconds(2000));
}

// Whoever starts a program sets its environment, any byte in it: every setting's refusal quotes
// the value as one line holds it (a line feed cannot forge the next line of the log, nor an ESC or
// a BEL drive the terminal that shows it; bytes that need not be UTF-8 are escaped), and of a long
// value its start and its length.
TEST(Settings, ARefusalQuotesTheValueAsOneLineHoldsIt) {
    // Far longer than a refusal quotes: the first kQuotedSettingBytes bytes are expected, then the
    // full length, 5000.
    const std::string longValue(5000, '7');
    // An escaped byte is written as '%' and two lower-case hex digits, so a line feed becomes %0a.
    // Bytes above ASCII are escaped even where they form valid UTF-8: C3 A9 becomes %c3%a9. A '%'
    // in the value stays as it is.
    const struct {
        const char* what;
        std::string value;
        std::string quoted;
    } values[] = {
        {"a line feed forging the next line", "x\nharboService: installed the service harboService",
         "'x%0aharboService: installed the service harboService'"},
        {"ESC, BEL, a carriage return, a tab and DEL", "\x1b[2J\a\r\t\x7f", "'%1b[2J%07%0d%09%7f'"},
        {"invalid UTF-8 beside valid", "\xff:\xc3\xa9\xc3", "'%ff:%c3%a9%c3'"},
        {"a '%' as written", "50%:0a", "'50%:0a'"},
        {"a long value", longValue, "'" + longValue.substr(0, platform::kQuotedSettingBytes) + "'... (5000 bytes)"},
    };
    // The loops below pair each of these settings with each value above, so a value added there
    // must be one that all six refuse.
    const struct {
        const char* name;
        const char* refusal;
    } settings[] = {
        {"HARBO_WIFI_READ_MS", "HARBO_WIFI_READ_MS is not a number of milliseconds from 100 to 60000: "},
        {"HARBO_PORT_LAN", "HARBO_PORT_LAN is not a port number: "},
        {"HARBO_ADAPTERS", "HARBO_ADAPTERS is not a list of interface names or \"none\": "},
        {"HARBO_USB", "HARBO_USB is neither \"all\" nor \"none\": "},
        {"HARBO_PROCESSES", "HARBO_PROCESSES is neither \"all\" nor \"state\": "},
        {"HARBO_WIFI", "HARBO_WIFI is not \"system\": "},
    };
    EnvGuard env;
    // A bad value inherited for one of these settings could be refused in place of the one under
    // test, and err would then name the wrong variable.
    for (const auto& setting : settings) env.set(setting.name, nullptr);
    for (const auto& setting : settings) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(setting.name) + ", " + v.what);
            // A guard for this one pair. The test relies on it to put the variable back to unset
            // at the end of the pass, so that just one setting is bad at a time.
            EnvGuard one;
            one.set(setting.name, v.value.c_str());
            std::string err;
            EXPECT_FALSE(Settings::fromEnvironment(err));
            EXPECT_EQ(err, setting.refusal + v.quoted);
        }
    }
}
