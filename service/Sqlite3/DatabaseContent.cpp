/*
 * Copies the signed-in account, its storage folder and the last phone and tablet ids from the PC
 * suite's files into a shared record. Files and database are read without the lock; mutex_ is
 * taken only to store the results or copy the record. An account reload ends by asking the local
 * push port for the client id if an open id is known. That request is a single datagram, and no
 * answer is read here.
 */
#include "Sqlite3/DatabaseContent.h"

#include <nlohmann/json.hpp>

#include "LocalDatagramPort.h"
#include "SocketBase/UdpSocketBase.h"
#include "Sqlite3/Sqlite3Query.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace {

std::string upperHex(const std::array<std::uint8_t, 4>& bytes) {
    std::string hex = osko::Utils::bytesToHex(bytes.data(), bytes.size());
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace

bool DatabaseContent::updataContent() {
    Sqlite3Query query;
    bool ok = false;
    const Sqlite3Query::Row* userRow = query.firstUserRow(ok);
    if (!ok && query.lastFailureWasBusy()) {
        // The PC suite holds its database right now (it is writing it): the last reload stands
        // until the next try, rather than a sign-out that never happened.
        OSKO_LOG(2, " account reload put off: the PC suite's database is busy");
        return false;
    }
    // A database that is missing or unusable holds no signed-in account: what was loaded goes.
    // Copy before the next query reuses the rows.
    const Sqlite3Query::Row user = userRow ? *userRow : Sqlite3Query::Row();
    std::string account = userRow ? user[6] : std::string();
    // size() counts bytes, not characters: 10 bytes stay as they are, and 11 are shortened.
    if (account.size() > 10) osko::Utils::shortenAccount(account);
    const std::string openId = userRow ? user[4] : std::string();
    const std::string token = userRow ? user[5] : std::string();
    std::array<std::uint8_t, 4> hash{};
    osko::Utils::sha256Hex(openId, hash);
    // Decides whether the stored folder is replaced. After a failed user query it starts true, so
    // the empty folder is stored along with the empty account. After a good one it starts false,
    // and the folder query has to set it, or the old folder stays.
    bool folderOk = !ok;
    const std::string storageDir = ok ? query.queryStorageDirFor(userRow ? &user : nullptr, folderOk) : std::string();

    Record r;
    {
        std::lock_guard lock(mutex_);
        record_.account = account;
        record_.openId = openId;
        record_.accountHash = hash;
        record_.accountHashText = upperHex(hash);
        if (folderOk) {
            record_.storageDir = storageDir;
            // The comparison is with the previous folder, not the latest. Loading A, A, B, B from
            // an empty record gives previous/latest as empty/A, A/A, A/B, B/B.
            if (record_.storageDir != record_.previousStorageDir) {
                record_.previousStorageDir = record_.latestStorageDir;
                record_.latestStorageDir = record_.storageDir;
            }
        }
        record_.token = token;
        // The last pair changes only when both parts are present, so it outlives a sign-out and
        // does not mix an id with another sign-in's token.
        if (!openId.empty() && !token.empty()) {
            record_.lastOpenId = openId;
            record_.lastToken = token;
        }
        // The log and the datagram below work from this copy, so neither holds the lock during
        // input or output.
        r = record_;
    }
    // Open ids are the account's secrets: the log tells only whether there is one.
    OSKO_LOG(2, " account: %s, databaseOpenId: %s, storageDir: %s, lastOpenId: %s\n", r.account.c_str(),
             osko::logsupport::secret(r.openId), r.storageDir.c_str(), osko::logsupport::secret(r.lastOpenId));
    if (!r.openId.empty()) sendQueryClientId(r.openId);
    return true;
}

void DatabaseContent::sendQueryClientId(const std::string& openId) {
    if (!platform::isInstalled()) return;
    const std::uint16_t port = platform::current().settings.portPush;
    // Static so that one object serves all calls and can remember what it last reported; a new one
    // each time would log the same holder again.
    static LocalDatagramPort pushPort("the client id is not asked for on the push port");
    if (pushPort.check(port) != LocalDatagramPort::Verdict::Trusted) return;
    // Compact JSON on one line. The replace handler puts a substitute character in place of
    // invalid UTF-8, where the default handler would throw.
    const std::string body = nlohmann::json{{"cmd", "QUERY_CLIENT_ID"}, {"openId", openId}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    UdpSocketBase udp;
    if (udp.init("127.0.0.1", port, 0)) {
        udp.sendMsg(body.data(), static_cast<int>(body.size()));
    }
    udp.close();
}

void DatabaseContent::updateHistoryDevice() {
    const std::filesystem::path root = osko::Utils::getAppDataRoot();
    const std::filesystem::path relative = std::filesystem::path("tarnbox") / "historyPhone.json";
    OSKO_LOG(2, " Read file path is: %s \n", (root / relative).c_str());
    // Only a file no other account could have written or put there names the phones to expect.
    const auto file = osko::Utils::suiteFile(root, relative);
    std::string text;
    // A missing, refused or unreadable file ends the call here, and the ids loaded earlier stay.
    if (!file || !osko::Utils::fileRead(*file, text, osko::Utils::kUserFileMaxBytes)) return;
    try {
        const auto doc = platform::outsidejson::parse(text);
        if (doc.is_object()) {
            // The checks have to come first, since operator[] on a const document requires the key
            // to exist.
            if (doc.contains("last_time_phone") && doc["last_time_phone"].is_object() &&
                doc["last_time_phone"].contains("bleId")) {
                const std::string id = doc["last_time_phone"]["bleId"].get<std::string>();
                // modify() holds the mutex while this runs, and the mutex is not recursive, so the
                // callback must not call snapshot() or modify().
                modify([&](Record& rec) { rec.historyPhoneId = id; });
            }
            if (doc.contains("last_time_pad") && doc["last_time_pad"].is_object() &&
                doc["last_time_pad"].contains("bleId")) {
                // An id that is not a string throws here and lands in the second handler; a phone
                // id stored just before is kept.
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
