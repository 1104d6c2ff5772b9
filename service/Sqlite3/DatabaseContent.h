#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Utils/SharedSingleton.h"

// What the service mirrors of the PC suite's signed-in account, reloaded from the suite's
// "Config.db" and "historyPhone.json". One object per process while the service runs (the
// Worker's stop releases it). Every field is read and written under the object's lock.
class DatabaseContent {
public:
    struct Record {
        std::string account;                       // shortened when longer than 10 bytes
        std::string openId;
        std::array<std::uint8_t, 4> accountHash{};  // first bytes of SHA-256(open id)
        std::string accountHashText;               // the hash bytes as upper-case hex
        std::string storageDir;
        std::string previousStorageDir;
        std::string latestStorageDir;
        std::string token;
        std::string lastOpenId;
        std::string lastToken;
        std::string clientId;
        std::string deviceId;
        std::string clientVersion;
        std::string historyPhoneId;
        std::string historyPadId;
    };

    static std::shared_ptr<DatabaseContent> getInstance() { return SharedSingleton<DatabaseContent>::get(); }
    static void releaseInstance() { SharedSingleton<DatabaseContent>::release(); }
    static bool hasInstance() { return SharedSingleton<DatabaseContent>::exists(); }

    Record snapshot() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    template <typename F>
    void modify(F&& change) {
        std::lock_guard lock(mutex_);
        change(record_);
    }

    // Reloads the account from "Config.db" and asks the push service for the client id when an
    // open id is known. A missing or damaged database gives an empty account (nobody signed in).
    // False, with nothing changed, when the PC suite held the database busy: try again later.
    bool updataContent();
    // Reloads the last phone and tablet ids from "historyPhone.json".
    void updateHistoryDevice();
    // The datagram {"cmd":"QUERY_CLIENT_ID","openId":...} to the local push service. It carries
    // the account's open id: it is sent only while every socket that could take it is root's or
    // the user's (LocalDatagramPort); otherwise, or with no socket there, nothing is sent and the
    // log says which account holds the port (once each time that changes).
    static void sendQueryClientId(const std::string& openId);

private:
    friend class SharedSingleton<DatabaseContent>;
    DatabaseContent() = default;

    mutable std::mutex mutex_;
    Record record_;
};
