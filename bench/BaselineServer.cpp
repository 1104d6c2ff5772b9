// The yardstick of the command API benchmark: a bare Poco HTTP server with the command server's
// settings (server name, keep-alive, 1024 queued connections, 10 request threads, the same thread
// pool and backlog) that reads the request body and answers every request with one fixed framed
// reply, sent the way the command server sends its replies (200, text/plain, the CORS headers, no
// length). What the service costs beyond this is its own request handling.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>
#include <signal.h>

#include <cstdio>
#include <istream>
#include <ostream>

#include "MsgServer/FramedMessage.h"

namespace {

class FixedReply final : public Poco::Net::HTTPRequestHandler {
public:
    explicit FixedReply(const std::string& reply) : reply_(reply) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        std::istream& in = request.stream();
        char buffer[8192];
        while (in) in.read(buffer, sizeof buffer);
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
        response.setContentType("text/plain");
        response.set("Access-Control-Allow-Origin", "*");
        response.set("Access-Control-Allow-Methods", "POST,GET");
        std::ostream& out = response.send();
        out.write(reply_.data(), static_cast<std::streamsize>(reply_.size()));
        out.flush();
    }

private:
    const std::string& reply_;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(std::string reply) : reply_(std::move(reply)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new FixedReply(reply_);
    }

private:
    std::string reply_;
};

}  // namespace

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::string reply;
    if (!FramedMessage::write(R"({"error":0,"error_message":"http Alive"})", reply)) return 1;
    Poco::ThreadPool pool(2, 40, 60);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setServerName("oskoHttpServer");
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(0);
    params->setMaxQueued(1024);
    params->setMaxThreads(10);
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    Poco::Net::HTTPServer server(new Factory(reply), pool, socket, params);
    server.start();
    std::printf("http server listening on %s\n", socket.address().toString().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    server.stopAll(false);
    return 0;
}
