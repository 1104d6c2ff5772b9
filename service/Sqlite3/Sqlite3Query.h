#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Read-only queries on the PC suite's databases in "<data folder>/tarnbox/database/".
class Sqlite3Query {
public:
    using Row = std::vector<std::string>;

    // The base folder is the PC suite's data folder followed by "tarnbox/database".
    Sqlite3Query();
    // The PC suite's settings database the queries read: "tarnbox/database/Config.db" under the
    // suite's data folder (or the emulated drive's root); empty while that folder is unknown.
    static std::filesystem::path configDbPath();
    // For tests and other folders.
    explicit Sqlite3Query(std::filesystem::path baseFolder);

    // Runs one query on the named database of the base folder and keeps its rows (header excluded,
    // SQL NULL as an empty text). The database is opened read-only, so a missing file stays missing,
    // and only where no account but root, the service's and the console user's could have written
    // or placed it (osko::Utils::suiteFile); another is not opened, as a missing one.
    bool QueryTable(const std::string& fileName, const std::string& sql);
    const std::vector<Row>& getResult() const { return rows_; }

    // Column 6, 4 and 5 of the first user row; empty when there is none or the query fails.
    std::string queryAccount();
    std::string queryOpenId();
    std::string queryToken();
    // The signed-in user's storage folder, or the visitor's when nobody is signed in.
    std::string queryStorageDir();
    // The same from a user row already read (empty row: nobody signed in). ok is false when the
    // folder could not be read at all.
    std::string queryStorageDirFor(const Row* userRow, bool& ok);

    // The first row of "select* from user" when it has all the columns the service reads.
    // ok is false when the query itself failed (missing, locked or damaged database).
    const Row* firstUserRow(bool& ok);

    // The last query failed only because another program held the database (busy or locked past
    // the wait): asking again later may succeed.
    bool lastFailureWasBusy() const { return busy_; }

private:
    std::filesystem::path base_;
    std::vector<Row> rows_;
    bool busy_ = false;
};
