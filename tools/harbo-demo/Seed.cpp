// What a first run of the demo makes in its state folder. Each part is made only when it is
// missing: the world file and the center's list are the user's to edit afterwards (deleting one
// seeds it again), and the account database stands for the PC suite's own.

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>

#include "DemoState.h"

namespace demo {
namespace {

using ordered = nlohmann::ordered_json;

// Where the demo's phones stand, and what identifies the remembered one.
constexpr const char* kRememberedPhoneAddress = "127.0.0.4";
// Its business id; the service lists it under the hex of the first four bytes ("memo": 6d656d6f).
constexpr const char* kRememberedBusinessId = "memo-demo-phone-remembered";

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

bool seedFails(const std::string& what) {
    std::fprintf(stderr, "harbo-demo seed: %s\n", what.c_str());
    return false;
}

// Made (0700) or judged: never a folder another account could change, or one reached through its link.
bool makeFolder(const std::filesystem::path& folder) {
    if (const std::string refused = refusedFolder(folder); !refused.empty()) return seedFails(refused);
    std::error_code ec;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    return true;
}

// ---- the PC suite's account database ----

bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
    seedFails(std::string("account database: ") + (error ? error : "?"));
    sqlite3_free(error);
    return false;
}

bool insert(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < values.size(); ++i) {
        ok = sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    }
    ok = ok && sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    if (!ok) seedFails(std::string("account database: ") + sqlite3_errmsg(db));
    return ok;
}

// The tables the service reads, with a signed-in demo user whose open id and token are random.
// Built under another name and renamed: the service never reads half a database.
bool seedAccountDatabase(const Places& places) {
    const std::filesystem::path file = places.accountDatabase();
    if (std::filesystem::exists(std::filesystem::symlink_status(file))) return true;
    if (!makeFolder(file.parent_path())) return false;
    const std::filesystem::path fresh = file.string() + ".new";
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return seedFails(fresh.string() + ": cannot be made");
    ::close(fd);
    const std::string openId = randomHex(16);
    const std::string token = randomHex(16);
    if (openId.empty() || token.empty()) return seedFails("no random bytes for the demo account");
    const std::string storage = (places.data / "storage").string();
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(fresh.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK;
    ok = ok && exec(db, "create table user(id, name, avatar, phone, openid, token, account);"
                        "create table softwareset(id, openid, lang, storageDir);");
    ok = ok && insert(db, "insert into softwareset values(1, 'visitor', 'en', ?)", {storage});
    ok = ok && insert(db, "insert into user values(1, 'Demo User', '', '', ?, ?, 'demo-user')", {openId, token});
    ok = ok && insert(db, "insert into softwareset values(2, ?, 'en', ?)", {openId, storage});
    sqlite3_close(db);
    if (!ok || ::rename(fresh.c_str(), file.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return seedFails(file.string() + ": cannot be made");
    }
    std::printf("harbo-demo seed: the signed-in demo account is in %s\n", file.c_str());
    return true;
}

// ---- the simulated world ----

ordered worldOf(const Places& places, const std::string& openId) {
    ordered phones = ordered::array();
    phones.push_back({{"name", "Demo Phone (BLE)"},
                      {"ble",
                       {{"address", "A1:B2:C3:D4:E5:F6"},
                        {"advertisement", "04010211223344556644656d6f2050686f6e65"},
                        {"everyMs", 1000},
                        {"ip", "192.168.137.20"}}}});
    // It comes while the other phones may still be connecting (on a slow machine the LAN tablet
    // and the remembered phone take seconds each): told the PC is busy, its user asks again.
    phones.push_back({{"name", "Demo Phone (Bluetooth)"},
                      {"classic",
                       {{"address", "C1:A5:51:C0:00:01"},
                        {"opensAfterMs", 5000},
                        {"appsource", 3},
                        {"ip", "192.168.137.30"},
                        {"asksAgainWhenBusy", 15},
                        {"askAgainAfterMs", 2000}}}});
    // No ports: the phone takes the run's (HARBO_PORT_SSDP, HARBO_PORT_LAN), whatever they are.
    phones.push_back({{"name", "Demo Tablet (LAN)"},
                      {"lan",
                       {{"address", "127.0.0.3"},
                        {"everyMs", 2000},
                        {"advert", {{"deviceId", "demo-tablet-lan-1"}, {"deviceType", "pad"}}}}}});
    // "harbo-demo replug" plugs it in again (DemoState.h).
    phones.push_back({{"name", "Demo Phone (USB)"},
                      {"usb",
                       {{"pluggedInAfterMs", 20000},
                        {"plugAgainFile", places.usbPlugAgain().string()},
                        {"deviceName", "1-2"},
                        {"deviceInfo", {{"model", "DEMO-0001"}, {"serialNumber", "DEMO0001"}}}}}});
    // Known from the connection center's list; it listens on the run's LAN port.
    if (!openId.empty()) {
        phones.push_back({{"name", "Demo Phone (remembered)"},
                          {"remembered",
                           {{"address", kRememberedPhoneAddress}, {"openId", openId}, {"asksToConnectAfterMs", 3000}}}});
    }
    ordered world;
    world["bluetooth"] = {{"address", "02:48:42:00:00:01"}, {"radio", "on"}, {"lmpVersion", 10}};
    world["adapters"] = ordered::array({
        {{"name", "{sim-bluetooth-pan}"},
         {"description", "Bluetooth Device (Personal Area Network)"},
         {"type", "ethernet"},
         {"mac", "02:48:42:00:00:01"},
         {"up", false}},
        {{"name", "{sim-wifi-direct}"},
         {"description", "Microsoft Wi-Fi Direct Virtual Adapter"},
         {"type", "wifi"},
         {"mac", "02:48:42:00:00:02"},
         {"up", false}},
        {{"name", "{sim-ethernet}"},
         {"description", "Simulated Ethernet Adapter"},
         {"type", "ethernet"},
         {"mac", "02:48:42:00:00:03"},
         {"ipv4", {"127.0.0.2/8"}}},
    });
    world["wlan"] = {{"radio", true},
                     {"interfaces",
                      {{{"guid", "{5a0e3f4c-0000-4000-8000-000000000001}"}, {"description", "Simulated Wi-Fi Adapter"}}}}};
    world["firewall"] = {{"currentProfile", "private"}};
    world["hotspot"] = {{"internet", true}};
    world["phoneReport"] = (places.reports() / "phones.jsonl").string();
    world["phones"] = phones;
    return world;
}

// The world names the account's open id (the remembered phone checks it): the user's alone.
bool seedWorld(const Places& places) {
    const std::filesystem::path file = places.world();
    if (std::filesystem::exists(std::filesystem::symlink_status(file))) return true;
    const auto account = readAccount(places.accountDatabase());
    if (!account) seedFails("no signed-in account in " + places.accountDatabase().string() + ": the world has no remembered phone");
    std::string error;
    if (!writeFileAtomically(file, worldOf(places, account ? account->openId : "").dump(2) + "\n", error)) return seedFails(error);
    std::printf("harbo-demo seed: the demo world is %s\n", file.c_str());
    return true;
}

// ---- the stand-in connection center ----

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* c) const { X509_free(c); }
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string pemOf(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, KeyFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, KeyFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A key and a self-signed certificate for 127.0.0.1, which the service trusts through
// HARBO_CENTER_CA_FILE (only for this run; nothing is added to the machine's trust store).
bool seedCertificate(const Places& places) {
    if (std::filesystem::exists(places.centerCertificate()) && std::filesystem::exists(places.centerKey())) return true;
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, KeyFree> cert(X509_new());
    if (!key || !cert) return seedFails("no key for the connection center");
    bool ok = X509_set_version(cert.get(), 2) == 1;
    const std::string serial = randomHex(8);
    BIGNUM* number = nullptr;
    ok = ok && !serial.empty() && BN_hex2bn(&number, serial.c_str()) > 0 &&
         BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("harbo demo connection center"), -1, -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok && addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
         addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return seedFails("the connection center's certificate cannot be made");
    const std::string keyPem = pemOf([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string certPem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    std::string error;
    if (keyPem.empty() || certPem.empty() || !writeFileAtomically(places.centerKey(), keyPem, error) ||
        !writeFileAtomically(places.centerCertificate(), certPem, error)) {
        return seedFails("the connection center's certificate cannot be written: " + error);
    }
    std::printf("harbo-demo seed: the connection center's certificate is %s\n", places.centerCertificate().c_str());
    return true;
}

// What the center lists for the account: the remembered phone at its LAN address; and the PC's
// device id, which the stand-in PC suite gives the service.
bool seedCenterList(const Places& places) {
    if (std::filesystem::exists(std::filesystem::symlink_status(places.centerList()))) return true;
    const ordered phone = {{"bizInfo", {{"conn_base", {{"businessId", kRememberedBusinessId}, {"cloudConnectionSupported", true}}}}},
                           {"ext", ordered::object()},
                           {"deviceId", "cloud-demo-phone-remembered"},
                           {"type", 1},
                           {"name", "Demo Phone (remembered)"},
                           {"bluetooth", nullptr},
                           {"company", "osko"},
                           {"model", "DEMO-0002"},
                           {"reportTime", localTimeNow()},
                           {"inets",
                            {{{"inet", kRememberedPhoneAddress},
                              {"localInet", kRememberedPhoneAddress},
                              {"netmark", "255.0.0.0"},
                              {"ssid", ""}}}},
                           {"btSwitch", 0},
                           {"wifiSwitch", 1}};
    const ordered list = {{"pcDeviceId", "demo-pc-" + randomHex(4)}, {"devices", ordered::array({phone})}};
    std::string error;
    if (!writeFileAtomically(places.centerList(), list.dump(2) + "\n", error)) return seedFails(error);
    return true;
}

}  // namespace

int seed(const Places& places) {
    const bool ok = makeFolder(places.reports()) && makeFolder(places.center()) && seedAccountDatabase(places) &&
                    seedWorld(places) && seedCertificate(places) && seedCenterList(places);
    return ok ? 0 : 1;
}

}  // namespace demo
