/*
 * Tests the osko::Utils functions that keep the service's settings, using an emulated registry and
 * files under the test's state folder. A test typically prepares a key or a file, calls the
 * function and compares its result, the stored bytes and the debug output. The functions are not
 * handed a registry: they use the platform that is installed at the time, which the fixture's
 * TestPlatform provides. Several cases pin exact size limits and what happens to output arguments
 * when a call fails.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/PlatformHost.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

struct Config : ::testing::Test {
    platform::testing::TestPlatform tp;
    // A reference into tp, so tp has to stay declared before it.
    IRegistry& reg = tp.platform().registry;

    // Stores the text as 16-bit characters with a terminator. It is also called on keys that exist
    // already, so createKey must answer Ok for those too.
    void setString(const RegKey& key, const char* name, const std::string& value) {
        ASSERT_EQ(reg.createKey(key), RegStatus::Ok);
        ASSERT_EQ(reg.setValue(key, name, RegType::String, regStringBytes(value)), RegStatus::Ok);
    }
    // Stores the bytes exactly as given, which allows wrong types and strings without a
    // terminator.
    void setRaw(const RegKey& key, const char* name, RegType type, std::vector<std::uint8_t> bytes) {
        ASSERT_EQ(reg.createKey(key), RegStatus::Ok);
        ASSERT_EQ(reg.setValue(key, name, type, bytes), RegStatus::Ok);
    }
    // Drops the query's status: a value that is missing comes back as a default RegValue, so
    // compare its type or data and not just its presence.
    RegValue get(const RegKey& key, const char* name) {
        RegValue v;
        reg.queryValue(key, name, SIZE_MAX, v);
        return v;
    }
};

// On 64-bit Windows the 32-bit view of HKLM\SOFTWARE is kept apart under WOW6432Node. The view is
// part of the key, so a test has to write with the same one that the function reads with.
const RegKey kKapo{RegHive::LocalMachine, "SOFTWARE\\kapo", RegView::Wow64_32};
const RegKey kTarnbox{RegHive::LocalMachine, "SOFTWARE\\tarnbox", RegView::Wow64_32};
const RegKey kOskoKapo{RegHive::LocalMachine, "SOFTWARE\\osko\\kapo"};

}  // namespace

TEST_F(Config, InstallFoldersAndWindowPrograms) {
    std::string full, folder;
    EXPECT_FALSE(osko::Utils::getKapoInstallPath(full, folder));
    EXPECT_EQ(osko::Utils::getLuvrinPath(), "");

    setString(kKapo, "InstPath", "/opt/kapo");
    EXPECT_TRUE(osko::Utils::getKapoInstallPath(full, folder));
    EXPECT_EQ(folder, "/opt/kapo");
    EXPECT_EQ(full, "/opt/kapo/kapo.exe");
    EXPECT_EQ(osko::Utils::getLuvrinPath(), "/opt/kapo/Luvrin.exe");
    EXPECT_EQ(osko::Utils::getPelmatPath(), "/opt/kapo/Pelmat.exe");

    // With both installed the PC suite's folder wins.
    setString(kTarnbox, "InstPath", "/opt/tarnbox");
    // The two products differ in layout as well: the suite keeps these programs in a LinkGlance
    // subfolder, the other directly in its install folder.
    EXPECT_EQ(osko::Utils::getLuvrinPath(), "/opt/tarnbox/LinkGlance/Luvrin.exe");
    EXPECT_EQ(osko::Utils::getPelmatPath(), "/opt/tarnbox/LinkGlance/Pelmat.exe");

    // With its terminator a text of 127 characters takes 128 * 2 = 256 bytes and one of 128 takes
    // 258, so the limit lies between them. An empty value still counts as installed and gives
    // /tarnbox.exe.
    struct Case {
        std::string value;
        bool installed;
    } cases[] = {{std::string(127, 'a'), true}, {std::string(128, 'a'), false}, {"", true}};
    for (const auto& c : cases) {
        setString(kTarnbox, "InstPath", c.value);
        // Cleared so that a path left by the previous row cannot pass for this row's result.
        full.clear();
        folder.clear();
        EXPECT_EQ(osko::Utils::getTarnboxInstallPath(full, folder), c.installed) << c.value.size();
        if (c.installed) {
            EXPECT_EQ(full, c.value + "/tarnbox.exe");
        }
    }
}

TEST_F(Config, DeviceIdIsCreatedOnceAndSurvivesARestart) {
    const auto first = osko::Utils::loadOrCreateDeviceId();
    ASSERT_EQ(first.size(), 6u);
    for (auto b : first) EXPECT_TRUE(std::isalnum(b));
    EXPECT_EQ(osko::Utils::loadOrCreateDeviceId(), first);
    EXPECT_EQ(get(kOskoKapo, "device_id").data, regStringBytes(std::string(first.begin(), first.end())));
    // Despite its name the function gives back the six stored characters themselves, not their hex
    // digits.
    EXPECT_EQ(osko::Utils::getDevice_idAsHex(), std::string(first.begin(), first.end()));
    EXPECT_TRUE(tp.debugOutput().contains("getDevice_idAsHex address: " + std::string(first.begin(), first.end())));

    // A second run of the service on the same machine state finds the same id.
    PlatformHost again(Settings::withStateDir(tp.stateDir()));
    // The second host is given nothing but the state folder, so the same id can only come from
    // registry data that was saved there. Installing it makes the calls below use it instead of
    // tp.
    again.install();
    EXPECT_EQ(osko::Utils::loadOrCreateDeviceId(), first);
}

TEST_F(Config, DeviceIdOfAnUnusableTypeOrShape) {
    setRaw(kOskoKapo, "device_id", RegType::Dword, regDwordBytes(7));
    const auto replaced = osko::Utils::loadOrCreateDeviceId();
    // A value of another type is overwritten with a new string id, and the second call below
    // returning the same id shows that the replacement was saved.
    EXPECT_EQ(get(kOskoKapo, "device_id").type, RegType::String);
    EXPECT_EQ(osko::Utils::loadOrCreateDeviceId(), replaced);

    // Stored without its terminator: left as it is, and every call gets a fresh random id.
    const std::vector<std::uint8_t> unterminated{'a', 0, 'b', 0};
    // These four bytes are the two characters a and b in 16-bit form, without the two zero bytes
    // that should end them. The id is therefore not stable here: a caller that needs the same id
    // twice has to keep the first one.
    setRaw(kOskoKapo, "device_id", RegType::String, unterminated);
    const auto a = osko::Utils::loadOrCreateDeviceId();
    const auto b = osko::Utils::loadOrCreateDeviceId();
    EXPECT_EQ(a.size(), 6u);
    EXPECT_NE(a, b);
    EXPECT_EQ(get(kOskoKapo, "device_id").data, unterminated);
    // An empty stored id is an empty id.
    setRaw(kOskoKapo, "device_id", RegType::String, {0, 0});
    // The two zero bytes are a terminator on its own, so this is a well-formed string of length 0
    // and no new id is made. Callers must be ready for an empty id.
    EXPECT_TRUE(osko::Utils::loadOrCreateDeviceId().empty());
}

TEST_F(Config, SavedHotspotSettingsRoundTripByteForByte) {
    std::string name = "keep", pass = "keep";
    EXPECT_FALSE(osko::Utils::getApReg(name, pass));
    EXPECT_TRUE(tp.debugOutput().contains("Open SOFTWARE\\Tarnbox error"));
    // Saving does not create the key: it fails until the suite's key exists.
    EXPECT_FALSE(osko::Utils::setApReg("x", "y"));

    ASSERT_EQ(reg.createKey(kTarnbox), RegStatus::Ok);
    const std::string cafe = "caf\xC3\xA9";
    const std::string secret = "s3cret-pass";
    ASSERT_TRUE(osko::Utils::setApReg(cafe, secret));
    const RegValue stored = get(kTarnbox, "Ssid");
    // Each byte of the text becomes one 16-bit unit, without conversion from UTF-8 and without a
    // terminator. The two bytes C3 A9 are stored as C3 00 A9 00, where real UTF-16 would hold the
    // single unit E9 00, so reading has to undo the same widening.
    EXPECT_EQ(stored.data, (std::vector<std::uint8_t>{'c', 0, 'a', 0, 'f', 0, 0xC3, 0, 0xA9, 0}));
    ASSERT_TRUE(osko::Utils::getApReg(name, pass));
    EXPECT_EQ(name, cafe);
    EXPECT_EQ(pass, secret);
    // The password must not show up in any debug line, neither from saving nor from reading.
    for (const auto& line : tp.debugOutput().lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(Config, SavedHotspotValuesWrittenByOthers) {
    // Another program stored the name with its terminator: the NUL comes back as a character.
    setString(kTarnbox, "Ssid", "home");
    setString(kTarnbox, "Password", "pw");
    std::string name, pass;
    ASSERT_TRUE(osko::Utils::getApReg(name, pass));
    // The length is given explicitly because a plain literal would end at the NUL and compare as
    // four characters instead of five.
    EXPECT_EQ(name, std::string("home\0", 5));

    // Longer than 256 bytes cannot be read.
    setString(kTarnbox, "Password", std::string(200, 'p'));
    // The password now takes 201 * 2 = 402 bytes, and 234 is the Windows code for more data than
    // the buffer holds. Clearing the name first shows that the failing call still fills it in, so
    // a caller must not take its arguments as untouched after a false.
    name.clear();
    EXPECT_FALSE(osko::Utils::getApReg(name, pass));
    EXPECT_TRUE(tp.debugOutput().contains("Get error, 234"));
    EXPECT_EQ(name, std::string("home\0", 5));  // the name was read before the failure
    setString(kTarnbox, "Ssid", std::string(200, 's'));
    EXPECT_FALSE(osko::Utils::getApReg(name, pass));
    EXPECT_TRUE(tp.debugOutput().contains("]:Get error"));
}

TEST_F(Config, IgmpValuesGoToTheEmulatedRegistryOnly) {
    // The key is not created on demand: without it the call fails, and with it both values are
    // written as 32-bit numbers.
    EXPECT_FALSE(osko::Utils::setIGMPReg());
    const RegKey params{RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"};
    ASSERT_EQ(reg.createKey(params), RegStatus::Ok);
    EXPECT_TRUE(osko::Utils::setIGMPReg());
    EXPECT_EQ(get(params, "IGMPLevel").data, regDwordBytes(2));
    EXPECT_EQ(get(params, "IGMPVersion").data, regDwordBytes(3));
    EXPECT_EQ(get(params, "IGMPVersion").type, RegType::Dword);
}

TEST_F(Config, EnvironmentConfigFromSwitchHostIni) {
    EXPECT_EQ(osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost"), "");
    const fs::path inst = tp.stateDir() / "tarnbox install";
    fs::create_directories(inst);
    // Here the 32-bit branch is spelled out in the path instead of being chosen by a view, unlike
    // kTarnbox above.
    setString({RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"}, "InstPath", inst.string());
    EXPECT_EQ(osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost"), "");  // no file yet
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read.
        std::ofstream(inst / "switch_host.ini") << "[Tarnbox]\nConnectionCenterHost = https://cc.example.test\n"
                                                   "; comment\n[Other]\nKey=1\n";
    }
    // The part before the dot names the section and the part after it the key. The blanks around
    // the equals sign are not part of the value.
    EXPECT_EQ(osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost"), "https://cc.example.test");
    EXPECT_EQ(osko::Utils::getEnvironmentConfig("Other.Key"), "1");
    EXPECT_EQ(osko::Utils::getEnvironmentConfig("Tarnbox.Missing"), "");
    // An "InstPath" that is not a string gives nothing.
    setRaw({RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"}, "InstPath", RegType::Dword, regDwordBytes(1));
    EXPECT_EQ(osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost"), "");
}

TEST_F(Config, FileReadWholeFilesOnly) {
    const fs::path f = tp.stateDir() / "historyPhone.json";
    std::string text = "unchanged";
    EXPECT_FALSE(osko::Utils::fileRead(f, text, osko::Utils::kUserFileMaxBytes));
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(tp.debugOutput().contains("file open failed! GetLastError is: 2"));

    { std::ofstream(f, std::ios::binary) << std::string("{\"a\":1}\0tail", 12); }
    // The file holds 12 bytes: 7 of JSON, a NUL and the 4 of tail. The text ends at the NUL, so 7
    // characters come back.
    ASSERT_TRUE(osko::Utils::fileRead(f, text, osko::Utils::kUserFileMaxBytes));
    EXPECT_EQ(text, "{\"a\":1}");

    // Held exclusively by another program: not readable, and nothing changes.
    const int other = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the opened file and not to the process, so this second descriptor
    // conflicts with fileRead just as another program's would. Closing it gives the lock up again.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    text = "unchanged";
    EXPECT_FALSE(osko::Utils::fileRead(f, text, osko::Utils::kUserFileMaxBytes));
    EXPECT_EQ(text, "unchanged");
    ::close(other);

    // Larger than the caller's bound: refused rather than read into memory; at the bound, read.
    const fs::path big = tp.stateDir() / "big.json";
    { std::ofstream(big) << "x"; }
    // Growing the file this way sets its size without writing the data, so the test stays quick.
    // 65 MiB has to remain above kUserFileMaxBytes for the refusal below.
    fs::resize_file(big, 65u * 1024 * 1024);
    EXPECT_FALSE(osko::Utils::fileRead(big, text, osko::Utils::kUserFileMaxBytes));
    EXPECT_TRUE(tp.debugOutput().contains("file read failed!"));
    fs::resize_file(big, 16);
    // The bound is inclusive: 16 bytes pass a bound of 16 and fail one of 15.
    EXPECT_TRUE(osko::Utils::fileRead(big, text, 16));
    EXPECT_FALSE(osko::Utils::fileRead(big, text, 15));
    int error = 0;
    // This variant takes the folder and the name apart and gives the reason as an errno value, so
    // a caller can tell a file that is too large from one that is missing.
    EXPECT_FALSE(osko::Utils::fileReadBelow(tp.stateDir(), "big.json", 15, text, &error));
    EXPECT_EQ(error, EFBIG);
}

TEST_F(Config, FileWriteWritesFromTheStartOfTheFile) {
    const fs::path base = tp.stateDir() / "roaming";
    fs::create_directories(base);
    // Only base exists before the first row, so the write has to create the tarnbox folder itself.
    const fs::path relative = fs::path("tarnbox") / "usbDeviceConfig.json";
    const struct Case {
        const char* what;
        std::string before;  // the file's text before; empty: no file
        std::string content;
        bool clearFirst;
        std::string after;
    } cases[] = {
        {"a new file", "", "[1,2]", false, "[1,2]"},
        {"over the first bytes, the rest kept", "abcdefgh", "XYZ", false, "XYZdefgh"},
        {"cleared first", "abcdefgh", "XYZ", true, "XYZ"},
        {"longer than before", "ab", "XYZW", false, "XYZW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(base / relative);
        if (!c.before.empty()) {
            fs::create_directories((base / relative).parent_path());
            std::ofstream(base / relative, std::ios::binary) << c.before;
        }
        // Without clearFirst the file is not shortened. Saving a shorter text that way keeps the
        // old tail, so a caller that replaces a whole document needs clearFirst.
        ASSERT_TRUE(osko::Utils::fileWrite(base, relative, c.content, c.clearFirst));
        EXPECT_EQ(platform::testing::readFile(base / relative), c.after);
    }
}

TEST_F(Config, FileChangeSeesTheTimeOfDayOnly) {
    const fs::path f = tp.stateDir() / "Config.db";
    bool changed = true;
    std::string stored = "12:00:00";
    // The file does not exist yet. The call reports failure and leaves the remembered time alone,
    // so a later call can still compare with it.
    EXPECT_FALSE(osko::Utils::fileIsChange(f, changed, stored));
    EXPECT_EQ(stored, "12:00:00");

    { std::ofstream(f) << "x"; }
    const auto setMtime = [&](std::time_t t) {
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    };
    // A minute in the past, so that today + 1 further down is not in the future.
    const std::time_t today = std::time(nullptr) - 60;
    setMtime(today - 86400);
    stored.clear();
    ASSERT_TRUE(osko::Utils::fileIsChange(f, changed, stored));
    EXPECT_TRUE(changed);  // the first call always sees a change
    // Eight characters, the length of a time such as 12:00:00. No date is kept, which is why the
    // move by 86400 s below goes unnoticed while a single second is seen.
    EXPECT_EQ(stored.size(), 8u);
    ASSERT_TRUE(osko::Utils::fileIsChange(f, changed, stored));
    EXPECT_FALSE(changed);
    setMtime(today);  // same time of day, next day
    ASSERT_TRUE(osko::Utils::fileIsChange(f, changed, stored));
    EXPECT_FALSE(changed);
    setMtime(today + 1);
    ASSERT_TRUE(osko::Utils::fileIsChange(f, changed, stored));
    EXPECT_TRUE(changed);
}

TEST_F(Config, ManufacturerAndModel) {
    std::string maker = "none", model = "none";
    osko::Utils::getDeviceCompanyAndModel(maker, model);
    EXPECT_EQ(maker, "none");
    EXPECT_TRUE(tp.debugOutput().contains("[Network][UtilsConfig.cpp:"));
    EXPECT_TRUE(tp.debugOutput().contains("Failed to open registry key: 2"));

    const RegKey info{RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\SystemInformation"};
    setString(info, "SystemManufacturer", "Harbo Labs");
    osko::Utils::getDeviceCompanyAndModel(maker, model);
    // The outputs are written only when both values could be read, so a caller's defaults are
    // replaced together or not at all.
    EXPECT_EQ(maker, "none");  // the model is still missing
    setString(info, "SystemProductName", "Book 14");
    osko::Utils::getDeviceCompanyAndModel(maker, model);
    EXPECT_EQ(maker, "Harbo Labs");
    EXPECT_EQ(model, "Book 14");
}

TEST_F(Config, UsbAutoStartSwitchOfTheLoggedOnUser) {
    const std::string user = tp.platform().settings.userName;
    // The switch is kept per user, under that user's branch of the users hive, and not with the
    // machine-wide settings.
    const RegKey kapo{RegHive::Users, user + "\\SOFTWARE\\osko\\kapo"};
    EXPECT_FALSE(osko::Utils::isAutoStartEnable());  // keys are created, the value is missing
    EXPECT_EQ(reg.keyExists(kapo), RegStatus::Ok);
    EXPECT_TRUE(tp.debugOutput().contains("query isUsbAutoStart error = 2"));
    // Just the 32-bit number 1 switches it on: 2 does not count as true, and the text 1 is refused
    // with error 13, the Windows code for invalid data.
    struct Case {
        RegType type;
        std::vector<std::uint8_t> data;
        bool enabled;
    } cases[] = {
        {RegType::Dword, regDwordBytes(1), true},
        {RegType::Dword, regDwordBytes(2), false},
        {RegType::Dword, regDwordBytes(0), false},
        {RegType::String, regStringBytes("1"), false},
    };
    for (const auto& c : cases) {
        setRaw(kapo, "isUsbAutoStart", c.type, c.data);
        EXPECT_EQ(osko::Utils::isAutoStartEnable(), c.enabled);
    }
    EXPECT_TRUE(tp.debugOutput().contains("query isUsbAutoStart error = 13"));

    // Nobody logged on: no answer but false.
    setRaw(kapo, "isUsbAutoStart", RegType::Dword, regDwordBytes(1));
    // The value was set back to an enabling 1 first, so the false below comes from the missing
    // session and not from the last row's text value.
    tp.host().simWorld().sessions().logOff(tp.platform().sessions.activeConsoleSessionId());
    EXPECT_FALSE(osko::Utils::isAutoStartEnable());
    EXPECT_TRUE(tp.debugOutput().contains("GetSessionUserToken error"));
}
