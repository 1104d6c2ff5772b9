/*
 * Runs a scripted HTTP or HTTPS server inside the test process and keeps a copy of each request it
 * has read. Poco's pool threads create a Handler per request, which runs the current script,
 * records the request and then answers; the test thread reads the record through seen() or blocks
 * in waitFor(). Both sides meet in one mutex-guarded State held by shared pointers. Certificates
 * come from the openssl command and are cached per process, and pointSuiteAt() writes the
 * configuration that leads to the server's address.
 */
#pragma once

// A connection center for the tests: an HTTPS (or plain HTTP) server on an ephemeral port of
// 127.0.0.1 that records every request, headers included, and answers through a script; and the
// test certificates it presents, made with the openssl tool for this test process.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fstream>

#include "TestPlatform.h"
#include "platform/Platform.h"
#include "platform/registry.h"

namespace centertest {

using namespace std::chrono_literals;

// A self-signed certificate and its key, valid for the given subject alternative names.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
    // True only when openssl exited with 0 and the certificate file exists. The paths are filled
    // in either way, so check this before using them.
    bool ok = false;
};

// Made once per test process and name (kept in a folder removed at the process's end).
inline const TestCertificate& testCertificate(const std::string& name, const std::string& altNames) {
    static platform::testing::TempDir dir;
    static std::mutex mutex;
    static std::map<std::string, TestCertificate> made;
    // Held while openssl runs, so two threads asking for the same name cannot write the same files
    // at once.
    std::lock_guard lock(mutex);
    // Only the name is the key: a second call with the same name and other altNames returns the
    // first certificate. References into a std::map stay valid as entries are added, so callers
    // may keep the result.
    if (const auto it = made.find(name); it != made.end()) return it->second;
    TestCertificate c;
    c.cert = dir.path() / (name + ".pem");
    c.key = dir.path() / (name + ".key");
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=harbo-test-center -addext 'subjectAltName=" + altNames + "' -keyout '" +
                                c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
    c.ok = std::system(command.c_str()) == 0 && std::filesystem::exists(c.cert);
    // A failed attempt is stored too, so later calls for that name return ok == false without
    // running openssl again.
    return made.emplace(name, c).first->second;
}

// The certificate the center presents: names 127.0.0.1.
inline const TestCertificate& centerCertificate() { return testCertificate("center", "IP:127.0.0.1"); }
// One that names another host only.
inline const TestCertificate& otherHostCertificate() { return testCertificate("other", "DNS:center.example.test,IP:127.0.0.2"); }

// The constructor binds and starts the server, so port() and url() are usable at once; the
// destructor stops it and waits for its threads.
class FakeCenter {
public:
    struct Seen {
        std::string method;
        std::string uri;
        std::string version;
        std::map<std::string, std::string> headers;  // names in lower case
        // -1 means the request had no Content-Length, which keeps it apart from a length of 0.
        long long contentLength = -1;
        std::string body;
        std::string header(const std::string& name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string("<none>") : it->second;
        }
    };
    struct Answer {
        int status = 200;
        std::string body = R"({"code":0,"msg":"ok"})";
    };
    using Script = std::function<Answer(const Seen&)>;

    // TLS with the certificate, or plain HTTP when cert is null.
    explicit FakeCenter(const TestCertificate* cert, Script script = {}) : state_(std::make_shared<State>()), pool_(1, 8) {
        state_->script = std::move(script);
        if (cert) {
            Poco::Net::Context::Ptr context = new Poco::Net::Context(
                Poco::Net::Context::SERVER_USE, cert->key.string(), cert->cert.string(), "", Poco::Net::Context::VERIFY_NONE);
            socket_ = std::make_unique<Poco::Net::SecureServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
        } else {
            socket_ = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0));
        }
        // The socket was bound to port 0, so the real number is known only now.
        port_ = socket_->address().port();
        auto* params = new Poco::Net::HTTPServerParams;
        // One request per connection: an idle client cannot hold on to one of the eight pool
        // threads.
        params->setKeepAlive(false);
        // The server takes ownership of the factory and shares the reference-counted params, but
        // only refers to the pool, which therefore has to outlive it.
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(state_), pool_, *socket_, params);
        server_->start();
    }
    ~FakeCenter() {
        // Passing true also aborts connections in progress. The server goes next and the pool is
        // joined last, so no handler is still running when the members are destroyed.
        server_->stopAll(true);
        server_.reset();
        pool_.joinAll();
    }
    std::uint16_t port() const { return port_; }
    std::string url(bool tls = true) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }
    // The requests whose target begins with prefix.
    std::vector<Seen> seen(const std::string& prefix) const {
        std::vector<Seen> out;
        for (auto& s : seen()) {
            // rfind with position 0 matches only at the start: "/a" finds "/a?x=1" and also "/ab",
            // but not "/b/a".
            if (s.uri.rfind(prefix, 0) == 0) out.push_back(s);
        }
        return out;
    }
    // Counts everything recorded since construction, not since the call, so requests that arrived
    // earlier satisfy it at once. Returns false when the timeout passes first.
    bool waitFor(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout = 20s) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& s : state_->seen) n += s.uri.rfind(prefix, 0) == 0;
            return n >= count;
        });
    }
    // Applies to requests that fetch their script afterwards; one already being handled keeps the
    // copy it took.
    void setScript(Script script) {
        std::lock_guard lock(state_->mutex);
        state_->script = std::move(script);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Script script;
        std::vector<Seen> seen;
    };
    class Handler final : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
            Seen s;
            s.method = req.getMethod();
            s.uri = req.getURI();
            s.version = req.getVersion();
            for (const auto& [k, v] : req) {
                std::string name = k;
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // Names differing only in case share one key, so of repeated headers the last
                // value remains.
                s.headers[name] = v;
            }
            s.contentLength = req.hasContentLength() ? static_cast<long long>(req.getContentLength64()) : -1;
            // The body is read in full before the script runs, so the script can decide on the
            // complete request.
            Poco::StreamCopier::copyToString(req.stream(), s.body);
            Script script;
            {
                // The script is copied out and called without the lock. It may therefore block, or
                // call seen() and setScript(), without holding up other threads or deadlocking.
                std::lock_guard lock(state_->mutex);
                script = state_->script;
            }
            const Answer a = script ? script(s) : Answer{};
            {
                // Recorded before the answer is sent, so a client that has its reply can rely on
                // the request being in seen(). A script that blocks delays the entry, because it
                // runs first.
                std::lock_guard lock(state_->mutex);
                state_->seen.push_back(s);
            }
            state_->changed.notify_all();
            resp.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(a.status));
            resp.setContentLength(static_cast<std::streamsize>(a.body.size()));
            resp.send() << a.body;
        }

    private:
        std::shared_ptr<State> state_;
    };
    class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(state_);
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
    std::unique_ptr<Poco::Net::ServerSocket> socket_;
    std::uint16_t port_ = 0;
    Poco::ThreadPool pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

// Installs the PC suite in a folder of the state folder whose "switch_host.ini" names the center.
inline bool pointSuiteAt(const std::filesystem::path& stateDir, const std::string& centerUrl) {
    const std::filesystem::path inst = stateDir / "tarnbox install";
    std::filesystem::create_directories(inst);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // registry points to its folder.
    std::ofstream(inst / "switch_host.ini") << "[Tarnbox]\nConnectionCenterHost = " << centerUrl << "\n";
    auto& reg = platform::current().registry;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"};
    // The value is set only if the key could be created; either failure makes the result false.
    return reg.createKey(key) == platform::RegStatus::Ok &&
           reg.setValue(key, "InstPath", platform::RegType::String, platform::regStringBytes(inst.string())) ==
               platform::RegStatus::Ok;
}

}  // namespace centertest
