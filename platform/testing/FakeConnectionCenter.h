#pragma once

// A connection center for the tests: the loopback HTTP peer over TLS (or plain HTTP) on an
// ephemeral port of 127.0.0.1; and the test certificates it presents, made with the openssl tool
// for this test process.

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fstream>

#include "LocalHttpSupport.h"
#include "TestPlatform.h"
#include "platform/Platform.h"
#include "platform/registry.h"

namespace centertest {

using namespace std::chrono_literals;

// A self-signed certificate and its key, valid for the given subject alternative names.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
    bool ok = false;
};

// Made once per test process and name (kept in a folder removed at the process's end).
inline const TestCertificate& testCertificate(const std::string& name, const std::string& altNames) {
    static platform::testing::TempDir dir;
    static std::mutex mutex;
    static std::map<std::string, TestCertificate> made;
    std::lock_guard lock(mutex);
    if (const auto it = made.find(name); it != made.end()) return it->second;
    TestCertificate c;
    c.cert = dir.path() / (name + ".pem");
    c.key = dir.path() / (name + ".key");
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=harbo-test-center -addext 'subjectAltName=" + altNames + "' -keyout '" +
                                c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
    c.ok = std::system(command.c_str()) == 0 && std::filesystem::exists(c.cert);
    return made.emplace(name, c).first->second;
}

// The certificate the center presents: names 127.0.0.1.
inline const TestCertificate& centerCertificate() { return testCertificate("center", "IP:127.0.0.1"); }
// One that names another host only.
inline const TestCertificate& otherHostCertificate() { return testCertificate("other", "DNS:center.example.test,IP:127.0.0.2"); }

// The connection center: TLS with the certificate, or plain HTTP when cert is null; a request
// without a script is answered {"code":0,"msg":"ok"}.
class FakeCenter : public localhttp::FakeHttpPeer {
public:
    static Answer ok() { return Answer{200, R"({"code":0,"msg":"ok"})"}; }

    explicit FakeCenter(const TestCertificate* cert, Script script = {})
        : FakeHttpPeer(script ? std::move(script) : Script([](const Seen&) { return ok(); }), listener(cert)) {}
    void setScript(Script script) { FakeHttpPeer::setScript(script ? std::move(script) : Script([](const Seen&) { return ok(); })); }
    std::string url(bool tls = true) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
    }

private:
    static std::unique_ptr<Poco::Net::ServerSocket> listener(const TestCertificate* cert) {
        if (!cert) return nullptr;
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, cert->key.string(),
                                                                 cert->cert.string(), "", Poco::Net::Context::VERIFY_NONE);
        return std::make_unique<Poco::Net::SecureServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    }
};

// The PC suite's install folder in the state folder, its "switch_host.ini" naming the center.
inline std::filesystem::path writeSuiteHostFile(const std::filesystem::path& stateDir, const std::string& centerUrl) {
    const std::filesystem::path inst = stateDir / "tarnbox install";
    std::filesystem::create_directories(inst);
    std::ofstream(inst / "switch_host.ini") << "[Tarnbox]\nConnectionCenterHost = " << centerUrl << "\n";
    return inst;
}

// Installs the PC suite (in this process's platform) in that folder.
inline bool pointSuiteAt(const std::filesystem::path& stateDir, const std::string& centerUrl) {
    const std::filesystem::path inst = writeSuiteHostFile(stateDir, centerUrl);
    auto& reg = platform::current().registry;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"};
    return reg.createKey(key) == platform::RegStatus::Ok &&
           reg.setValue(key, "InstPath", platform::RegType::String, platform::regStringBytes(inst.string())) ==
               platform::RegStatus::Ok;
}

}  // namespace centertest
