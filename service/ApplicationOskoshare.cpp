#include "ApplicationOskoshare.h"

#include <nlohmann/json.hpp>

#include "ApplicationFrontend.h"
#include "ApplicationRuningMonitor.h"
#include "Sqlite3/DatabaseContent.h"
#include "Sqlite3/Sqlite3Query.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"
#include "platform/utf.h"

using osko::DeviceConnectInfo;
using osko::Utils;
namespace frontend = osko::frontend;

namespace {

constexpr const char* kConfigDb = "Config.db";

// The share storage folder of the PC suite's signed-in user (or of its visitor), storing the
// user's open id in the account data. nullopt when a row lacks a column the lookup reads.
std::optional<std::string> lookUpStorageFolder(DatabaseContent& account) {
    Sqlite3Query query;
    std::string folder;
    // A query that cannot run gives no rows and counts as an empty table.
    query.QueryTable(kConfigDb, "select* from user");
    if (!query.getResult().empty()) {
        const Sqlite3Query::Row& user = query.getResult().front();
        if (user.size() < 5) {
            OSKO_LOG(2, "user row has %d columns, the open id is missing", static_cast<int>(user.size()));
            return std::nullopt;
        }
        const std::string openId = user[4];
        account.modify([&](DatabaseContent::Record& r) { r.openId = openId; });
        query.QueryTable(kConfigDb, "select \"openid\",\"storageDir\" from softwareset;");
        for (const auto& row : query.getResult()) {
            if (row.empty() || row[0] != openId) continue;
            if (row.size() < 2) {
                OSKO_LOG(2, "softwareset row without a storage folder");
                return std::nullopt;
            }
            folder = row[1];  // the last matching row wins
        }
    } else {
        OSKO_LOG(2, "result3");
        query.QueryTable(kConfigDb, "select * from softwareset where openid=\"visitor\"");
        if (!query.getResult().empty()) {
            const Sqlite3Query::Row& visitor = query.getResult().front();
            if (visitor.size() < 4) {
                OSKO_LOG(2, "visitor row has %d columns, the storage folder is missing",
                         static_cast<int>(visitor.size()));
                return std::nullopt;
            }
            folder = visitor[3];
        }
    }
    return folder;
}

// "tarnbox/data" in the user's roaming application-data folder; at the root of the current
// drive when that folder cannot be found.
std::string defaultShareFolder() {
    std::string appData;
    if (Utils::SHGetSpecialFolderPathWrapper(appData, platform::folderid::kAppData, false)) {
        return appData + "/tarnbox/data";
    }
    return (platform::current().settings.driveRoot() / "tarnbox" / "data").string();
}

// The phone's address, followed by ":" and the port when extraInfo names one. nullopt when
// extraInfo is not JSON or its port is not a whole number.
std::optional<std::string> phoneAddress(const DeviceConnectInfo& info) {
    std::string address = info.phoneIp;
    if (info.extraInfo.empty()) return address;
    const nlohmann::json extra = platform::outsidejson::parseOrDiscard(info.extraInfo);
    if (extra.is_discarded()) {
        OSKO_LOG(2, "extra_info is not JSON");
        return std::nullopt;
    }
    if (extra.is_object() && extra.contains("port")) {
        const nlohmann::json& port = extra["port"];
        if (!port.is_number_integer()) {
            OSKO_LOG(2, "extra_info port is not a number");
            return std::nullopt;
        }
        address += ":" + std::to_string(port.get<long long>());
    }
    return address;
}

}  // namespace

int ApplicationOskoshare::startAllowedWindows(DeviceConnectInfo& info, int /*appSource*/, AttemptPrompt& /*prompt*/) {
    // The share client's window takes the phone over once the attempt ends: it is not the
    // attempt's to end.
    const frontend::PromptProgram program = frontend::findSuitePromptProgram();
    const auto arguments = promptArguments(info);
    if (!arguments) return -1;
    const std::string line =
        program.isLinkGlance ? frontend::linkGlanceCommandLine(program.path, info) : program.path + *arguments;
    OSKO_LOG(2, "cmd is %s", line.c_str());
    // Without a program the line would begin with an argument: nothing is run.
    if (program.path.empty()) return -1;
    std::uint32_t exitCode = 0;
    const bool started =
        StartProcessAsCurrentUsers(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, program.path);
    OSKO_LOG(2, "StartProcessAsCurrentUser exitCode is %d", started ? 1 : 0);
    return started ? 0 : -1;
}

bool ApplicationOskoshare::startUpWithDeviceConnectionParam(DeviceConnectInfo&, const bool&, std::string) {
    return true;
}

bool ApplicationOskoshare::sendDeviceConnectionParam(DeviceConnectInfo&) { return true; }

bool ApplicationOskoshare::isRunning() {
    int processId = 0;
    return osko::ApplicationRuningMonitor::isAppRunning(kExeName, processId);
}

bool ApplicationOskoshare::isInstalled(std::string&, std::string&) { return true; }

std::optional<std::string> ApplicationOskoshare::promptArguments(const DeviceConnectInfo& info) {
    const auto account = DatabaseContent::getInstance();
    const auto storage = lookUpStorageFolder(*account);
    if (!storage) return std::nullopt;
    if (*storage != account->snapshot().storageDir) {
        account->modify([&](DatabaseContent::Record& r) {
            r.previousStorageDir = r.latestStorageDir;
            r.latestStorageDir = *storage;
        });
    }
    const std::string defaultFolder = defaultShareFolder();
    const auto address = phoneAddress(info);
    if (!address) return std::nullopt;

    std::string previous;
    account->modify([&](DatabaseContent::Record& r) {
        if (r.previousStorageDir.empty()) r.previousStorageDir = defaultFolder;
        previous = r.previousStorageDir;
    });

    std::string arguments = " 2";
    arguments += " " + frontend::quotedArgument(info.phoneName);
    arguments += " " + frontend::positionalArgument(info.transformId);
    arguments += " " + frontend::positionalArgument(*address);
    arguments += " " + frontend::sameAccountFlag(info);
    arguments += " " + frontend::positionalArgument(storage->empty() ? defaultFolder : *storage);
    arguments += " " + std::to_string(info.seqNo);
    arguments += " " + frontend::positionalArgument(previous);
    return arguments;
}

bool ApplicationOskoshare::StartProcessAsCurrentUsers(const std::u16string& commandLine, bool wait,
                                                      std::uint32_t& exitCode, const std::string& programPath) {
    return Utils::StartProcessAsCurrentUser(commandLine, wait, exitCode, programPath);
}
