// The stand-in connection center and the PC suite's local server of the demo. The center answers
// the service's requests for the signed-in demo account (its open id and token, checked on every
// request) with the list the seed wrote; the PC suite takes the phones' requests to connect and
// answers its busy question as a free PC suite does. What each was asked goes to the demo's
// "center.log" and "suite.log", secrets left out.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DemoState.h"

namespace demo {
namespace {

using nlohmann::json;

// A request body is read up to this much; a longer one is cut (the service sends small ones).
constexpr std::size_t kMaxBody = 1024 * 1024;

// One of the demo's report files, appended to a line at a time (created 0600, no link followed).
class ReportFile {
public:
    explicit ReportFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    ~ReportFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    void line(const std::string& text) {
        const std::string whole = localTimeNow() + " " + text + "\n";
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd_, whole.data(), whole.size());
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

// An open id in a report line: enough to tell accounts apart, not enough to be one.
std::string maskedId(const std::string& id) { return id.size() <= 4 ? std::string("***") : id.substr(0, 4) + "***"; }

struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

using Answer = std::function<std::string(const Request&)>;

class Handler final : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(const Answer& answer) : answer_(answer) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        Request r;
        r.method = req.getMethod();
        const Poco::URI uri(req.getURI());
        r.path = uri.getPath();
        r.query = uri.getRawQuery();
        for (const auto& [name, value] : req) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[lower] = value;
        }
        std::istream& in = req.stream();
        char buffer[8192];
        while (r.body.size() < kMaxBody && in.read(buffer, sizeof buffer).gcount() > 0) {
            r.body.append(buffer, static_cast<std::size_t>(in.gcount()));
        }
        const std::string body = answer_(r);
        resp.setContentType("application/json");
        resp.setContentLength(static_cast<std::streamsize>(body.size()));
        resp.send() << body;
    }

private:
    const Answer& answer_;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(Answer answer) : answer_(std::move(answer)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(answer_);
    }

private:
    const Answer answer_;
};

// ---- the connection center ----

class Center {
public:
    Center(Account account, json list, ReportFile& report)
        : account_(std::move(account)), list_(std::move(list)), report_(report) {}

    std::string answer(const Request& r) {
        const auto header = [&](const char* name) {
            const auto it = r.headers.find(name);
            return it == r.headers.end() ? std::string() : it->second;
        };
        json reply;
        if (header("token") != account_.token || header("userid") != account_.openId) {
            reply = {{"code", 401}, {"msg", "the account is not signed in here"}};
        } else if (r.path == "/device/list") {
            json devices = list_.value("devices", json::array());
            for (auto& d : devices) d["userId"] = account_.openId;
            reply = {{"code", 0}, {"msg", "ok"}, {"data", devices}};
        } else if (r.path == "/device/report" || r.path == "/device/unBind" || r.path == "/event/create" ||
                   r.path == "/event/report" || r.path == "/event/get") {
            reply = {{"code", 0}, {"msg", "ok"}};
        } else {
            reply = {{"code", 404}, {"msg", "no such service"}};
        }
        std::string what = r.method + " " + r.path + " (userId " + maskedId(header("userid")) + ") -> " +
                           std::to_string(reply["code"].get<int>());
        if (r.path == "/device/list" && reply["code"] == 0) what += ", " + std::to_string(reply["data"].size()) + " phone(s)";
        if (r.path == "/device/report" && reply["code"] == 0) what += ", the PC reported itself";
        report_.line(what);
        return reply.dump();
    }

private:
    const Account account_;
    const json list_;
    ReportFile& report_;
};

// ---- the PC suite's local server ----

class Suite {
public:
    Suite(std::string pcDeviceId, ReportFile& report) : pcDeviceId_(std::move(pcDeviceId)), report_(report) {}

    std::string answer(const Request& r) {
        json reply = {{"code", "000000"}};
        std::string what = r.method + " " + r.path;
        if (r.path == "/isConnectBusy") {
            reply["data"] = {{"isConnectBusy", false}};
        } else if (r.path == "/connectDevice") {
            // A phone asks to connect: the user of the PC suite agrees (the PC client then connects it).
            reply["data"] = {{"code", 0}, {"reason", "OK"}};
            const json asked = json::parse(r.body, nullptr, false);
            if (asked.is_object()) {
                what += " phone " + asked.value("deviceId", std::string("?")) + " (" +
                        asked.value("requestSource", std::string("?")) + ") -> agreed";
            }
        } else if (r.path == "/pcDeviceInfo") {
            reply["data"] = {{"deviceId", pcDeviceId_}, {"version", "3.3.1.0"}};
        } else {
            // Device lists and usage events: only their size, they may name accounts.
            what += " (" + std::to_string(r.body.size()) + " bytes)";
        }
        report_.line(what);
        return reply.dump();
    }

private:
    const std::string pcDeviceId_;
    ReportFile& report_;
};

std::unique_ptr<Poco::Net::HTTPServer> serve(Poco::Net::ServerSocket& socket, Answer answer) {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    params->setMaxQueued(64);
    params->setTimeout(Poco::Timespan(10, 0));
    auto server = std::make_unique<Poco::Net::HTTPServer>(new Factory(std::move(answer)), socket, params);
    server->start();
    return server;
}

// Says what went wrong; the exit code of a center that cannot serve.
int centerFails(const std::string& what) {
    std::fprintf(stderr, "harbo-demo center: %s\n", what.c_str());
    return 1;
}

}  // namespace

int center(const Places& places, const platform::Settings& settings) {
    // Ends with the program that started it (scripts/run.sh, which becomes harboService).
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;

    const auto account = readAccount(places.accountDatabase());
    if (!account) return centerFails("no signed-in account in " + places.accountDatabase().string());
    json list;
    {
        std::ifstream in(places.centerList());
        list = json::parse(in, nullptr, false);
    }
    if (!list.is_object()) return centerFails(places.centerList().string() + " is not the center's list (delete it to seed it again)");

    ReportFile centerLog(places.reports() / "center.log");
    ReportFile suiteLog(places.reports() / "suite.log");
    // scripts/run.sh starts the center and then becomes harboService: the center's parent is the service.
    const std::string started = "run started: harboService pid " + std::to_string(parent) + ", harbo-demo center pid " +
                                std::to_string(::getpid());
    centerLog.line(started);
    suiteLog.line(started);

    Center cloud(*account, list, centerLog);
    Suite suite(list.value("pcDeviceId", std::string()), suiteLog);
    std::unique_ptr<Poco::Net::ServerSocket> centerSocket;
    std::unique_ptr<Poco::Net::ServerSocket> suiteSocket;
    std::unique_ptr<Poco::Net::HTTPServer> centerServer;
    std::unique_ptr<Poco::Net::HTTPServer> suiteServer;
    try {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::SERVER_USE, places.centerKey().string(),
                                   places.centerCertificate().string(), "", Poco::Net::Context::VERIFY_NONE);
        centerSocket = std::make_unique<Poco::Net::SecureServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
        centerServer = serve(*centerSocket, [&](const Request& r) { return cloud.answer(r); });
    } catch (const Poco::Exception& e) {
        return centerFails("the connection center cannot listen: " + e.displayText());
    }
    try {
        suiteSocket = std::make_unique<Poco::Net::ServerSocket>();
        suiteSocket->bind(Poco::Net::SocketAddress("127.0.0.1", settings.portTarnbox), true, false);
        suiteSocket->listen(64);
        suiteServer = serve(*suiteSocket, [&](const Request& r) { return suite.answer(r); });
    } catch (const Poco::Exception& e) {
        // The center serves all the same; the phones' requests to connect then find no PC suite.
        centerFails("the PC suite's server cannot listen on 127.0.0.1:" + std::to_string(settings.portTarnbox) + ": " +
             e.displayText());
        suiteServer.reset();
    }

    const std::string url = "https://127.0.0.1:" + std::to_string(centerSocket->address().port());
    std::string error;
    if (!writeFileAtomically(places.suiteHostFile(), "[Tarnbox]\nConnectionCenterHost = " + url + "\n", error) ||
        !writeFileAtomically(places.centerUrl(), url + "\n", error)) {
        return centerFails(error);
    }
    const std::string suiteAt = suiteServer ? "127.0.0.1:" + std::to_string(settings.portTarnbox) : "none";
    std::printf("harbo-demo center: the connection center is %s; the PC suite's server: %s\n", url.c_str(), suiteAt.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    centerServer->stopAll(true);
    if (suiteServer) suiteServer->stopAll(true);
    std::error_code ec;
    std::filesystem::remove(places.centerUrl(), ec);
    return 0;
}

}  // namespace demo
