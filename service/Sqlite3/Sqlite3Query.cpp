#include "Sqlite3/Sqlite3Query.h"

#include <sqlite3.h>

#include "Utils/LogMacros.h"
#include "platform/utf.h"

namespace {

constexpr const char* kConfigDb = "Config.db";
constexpr std::size_t kUserColumns = 7;     // open id 4, token 5, account 6
constexpr std::size_t kVisitorColumns = 4;  // storage folder 3
// The PC suite may hold its database briefly; wait this long before a query gives up.
constexpr int kBusyTimeoutMs = 1000;

}  // namespace

Sqlite3Query::Sqlite3Query()
    : base_(osko::Utils::getAppDataRoot() / "tarnbox" / "database") {}

std::filesystem::path Sqlite3Query::configDbPath() {
    const std::filesystem::path root = osko::Utils::getAppDataRoot();
    if (root.empty() || !root.is_absolute()) return {};
    return root / "tarnbox" / "database" / kConfigDb;
}

Sqlite3Query::Sqlite3Query(std::filesystem::path baseFolder) : base_(std::move(baseFolder)) {}

bool Sqlite3Query::QueryTable(const std::string& fileName, const std::string& sql) {
    rows_.clear();
    busy_ = false;
    // Only plain file names of the base folder.
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == "..") {
        OSKO_LOG(2, " FileName is : %s, sqlite3_open failed ...", fileName.c_str());
        return false;
    }
    const std::string path = (base_ / fileName).string();
    // The PC suite's database says who is signed in: only one that no other account could have
    // written or put there is read.
    const auto file = osko::Utils::suiteFile(base_, fileName);
    sqlite3* db = nullptr;
    if (!file || sqlite3_open_v2(file->c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        OSKO_LOG(2, " FileName is : %s, sqlite3_open failed ...", path.c_str());
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    char** table = nullptr;
    int rows = 0, cols = 0;
    char* err = nullptr;
    if (const int rc = sqlite3_get_table(db, sql.c_str(), &table, &rows, &cols, &err); rc != SQLITE_OK) {
        const int primary = rc & 0xFF;
        busy_ = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
        OSKO_LOG(2, " sqlite3_get_table failed ...\xEF\xBF\xBD\xEF\xBF\xBD error msg: %s", err ? err : "");
        sqlite3_free(err);
        sqlite3_free_table(table);
        sqlite3_close(db);
        return false;
    }
    rows_.reserve(static_cast<std::size_t>(rows));
    for (int r = 1; r <= rows; ++r) {
        Row row;
        row.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) {
            // Another program's file: its texts are made valid UTF-8 as they are read (bytes that
            // are not become U+FFFD), so the account and folder they give serialise wherever sent.
            const char* v = table[r * cols + c];
            row.push_back(platform::utf::utf8Lossy(v ? v : ""));
        }
        rows_.push_back(std::move(row));
    }
    sqlite3_free_table(table);
    sqlite3_close(db);
    return true;
}

const Sqlite3Query::Row* Sqlite3Query::firstUserRow(bool& ok) {
    ok = QueryTable(kConfigDb, "select* from user");
    // A row too short for the columns the service reads counts as no row.
    if (!ok || rows_.empty() || rows_.front().size() < kUserColumns) return nullptr;
    return &rows_.front();
}

std::string Sqlite3Query::queryAccount() {
    bool ok;
    const Row* row = firstUserRow(ok);
    return row ? (*row)[6] : std::string();
}

std::string Sqlite3Query::queryOpenId() {
    bool ok;
    const Row* row = firstUserRow(ok);
    return row ? (*row)[4] : std::string();
}

std::string Sqlite3Query::queryToken() {
    bool ok;
    const Row* row = firstUserRow(ok);
    return row ? (*row)[5] : std::string();
}

std::string Sqlite3Query::queryStorageDir() {
    bool ok;
    const Row* row = firstUserRow(ok);
    if (!ok) return std::string();
    const Row copy = row ? *row : Row();
    return queryStorageDirFor(row ? &copy : nullptr, ok);
}

std::string Sqlite3Query::queryStorageDirFor(const Row* userRow, bool& ok) {
    if (!userRow) {
        ok = QueryTable(kConfigDb, "select * from softwareset where openid=\"visitor\"");
        if (!ok || rows_.empty() || rows_.front().size() < kVisitorColumns) return std::string();
        return rows_.front()[3];
    }
    const std::string openId = (*userRow)[4];
    ok = QueryTable(kConfigDb, "select \"openid\",\"storageDir\" from softwareset;");
    std::string folder;
    // The last row of the user wins.
    for (const auto& r : rows_) {
        if (r.size() >= 2 && r[0] == openId) folder = r[1];
    }
    return folder;
}
