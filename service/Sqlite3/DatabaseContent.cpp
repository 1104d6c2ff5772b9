#include "Sqlite3/DatabaseContent.h"

#include <nlohmann/json.hpp>

#include "SocketBase/UdpSocketBase.h"
#include "Sqlite3/Sqlite3Query.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

std::string upperHex(const std::array<std::uint8_t, 4>& bytes) {
    std::string hex = osko::Utils::bytesToHex(bytes.data(), bytes.size());
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace

void DatabaseContent::updataContent() {
    Sqlite3Query query;
    bool ok = false;
    const Sqlite3Query::Row* userRow = query.firstUserRow(ok);
    if (!ok) {
        // Missing, locked or damaged: the last good reload stands.
        OSKO_LOG(2, " account reload skipped: the PC suite's database cannot be read");
        return;
    }
    // Copy before the next query reuses the rows.
    const Sqlite3Query::Row user = userRow ? *userRow : Sqlite3Query::Row();
    std::string account = userRow ? user[6] : std::string();
    if (account.size() > 10) osko::Utils::shortenAccount(account);
    const std::string openId = userRow ? user[4] : std::string();
    const std::string token = userRow ? user[5] : std::string();
    std::array<std::uint8_t, 4> hash{};
    osko::Utils::sha256Hex(openId, hash);
    bool folderOk = false;
    const std::string storageDir = query.queryStorageDirFor(userRow ? &user : nullptr, folderOk);

    Record r;
    {
        std::lock_guard lock(mutex_);
        record_.account = account;
        record_.openId = openId;
        record_.accountHash = hash;
        record_.accountHashText = upperHex(hash);
        if (folderOk) {
            record_.storageDir = storageDir;
            if (record_.storageDir != record_.previousStorageDir) {
                record_.previousStorageDir = record_.latestStorageDir;
                record_.latestStorageDir = record_.storageDir;
            }
        }
        record_.token = token;
        if (!openId.empty() && !token.empty()) {
            record_.lastOpenId = openId;
            record_.lastToken = token;
        }
        r = record_;
    }
    // Open ids are the account's secrets: the log tells only whether there is one.
    const auto shown = [](const std::string& id) { return id.empty() ? std::string() : std::string("****"); };
    OSKO_LOG(2, " account: %s, databaseOpenId: %s, storageDir: %s, lastOpenId: %s\n", r.account.c_str(),
             shown(r.openId).c_str(), r.storageDir.c_str(), shown(r.lastOpenId).c_str());
    if (!r.openId.empty()) sendQueryClientId(r.openId);
}

void DatabaseContent::sendQueryClientId(const std::string& openId) {
    if (!platform::isInstalled()) return;
    const std::string body = nlohmann::json{{"cmd", "QUERY_CLIENT_ID"}, {"openId", openId}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    UdpSocketBase udp;
    if (udp.init("127.0.0.1", platform::current().settings.portPush, 0)) {
        udp.sendMsg(body.data(), static_cast<int>(body.size()));
    }
    udp.close();
}

void DatabaseContent::updateHistoryDevice() {
    const std::filesystem::path path =
        osko::Utils::getAppDataRoot() / "tarnbox" / "historyPhone.json";
    OSKO_LOG(2, " Read file path is: %s \n", path.c_str());
    std::string text;
    if (!osko::Utils::fileRead(path, text)) return;
    try {
        const auto doc = nlohmann::json::parse(text);
        if (doc.is_object()) {
            if (doc.contains("last_time_phone") && doc["last_time_phone"].is_object() &&
                doc["last_time_phone"].contains("bleId")) {
                const std::string id = doc["last_time_phone"]["bleId"].get<std::string>();
                modify([&](Record& rec) { rec.historyPhoneId = id; });
            }
            if (doc.contains("last_time_pad") && doc["last_time_pad"].is_object() &&
                doc["last_time_pad"].contains("bleId")) {
                const std::string id = doc["last_time_pad"]["bleId"].get<std::string>();
                modify([&](Record& rec) { rec.historyPadId = id; });
            }
        }
        const Record r = snapshot();
        OSKO_LOG(2, " historyPhoneId: %s, historyPadId: %s \n", r.historyPhoneId.c_str(), r.historyPadId.c_str());
    } catch (const nlohmann::json::parse_error&) {
        OSKO_LOG(2, " json parse_error\n");
    } catch (const std::exception&) {
        OSKO_LOG(2, " json::exception \n");
    }
}
