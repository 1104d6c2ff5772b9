#include "MsgServer/RequestDeadline.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "MsgServer/RequestGate.h"
#include "Utils/LogMacros.h"

namespace {

// The deadline and the armed connection of the request thread that runs the calling code.
struct Current {
    RequestDeadline* owner = nullptr;
    const Poco::Net::StreamSocket* socket = nullptr;
    std::uint64_t id = 0;
    // The gate has written the interim answer to the connection's first request, which the
    // server has not read yet.
    bool toldToContinue = false;
};
thread_local Current t_current;

}  // namespace

// One HTTP connection, armed while its thread serves it.
class RequestDeadline::Connection final : public Poco::Net::HTTPServerConnection {
public:
    Connection(std::shared_ptr<RequestDeadline> owner, const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
               Poco::Net::HTTPRequestHandlerFactory::Ptr factory)
        : HTTPServerConnection(socket, std::move(params), std::move(factory)), owner_(std::move(owner)) {}

    void run() override {
        t_current = {owner_.get(), &socket(), owner_->arm(socket(), std::chrono::milliseconds(0)),
                     RequestGate::toldToContinue(socket())};
        try {
            HTTPServerConnection::run();
        } catch (...) {
            end();
            throw;
        }
        end();
    }

private:
    void end() {
        if (t_current.id != 0) owner_->disarm(t_current.id);
        t_current = {};
    }
    const std::shared_ptr<RequestDeadline> owner_;
};

// The request handlers of the server, with one interim answer per request. The server writes
// "100 Continue" to a request that asks for it once the request's handler is made, whatever the
// request's version, and whether or not the gate has written one already: a client would take the
// second for a second go-ahead (one that sends its body on each sends it twice). So the
// expectation leaves the request's head before the handler is made where the server's answer
// would be none or a second one: an HTTP/1.0 request's (to be ignored: that version has no
// interim answers), and that of the first request of a connection the gate has told to go on.
// A request of a later 1.x version is read and answered as HTTP/1.1, the highest version the
// server speaks: the server would answer it (its interim answer too) in the request's own.
class RequestDeadline::Handlers final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Handlers(Poco::Net::HTTPRequestHandlerFactory::Ptr inner) : inner_(std::move(inner)) {
        // The server's stop is told to the handlers' factory (its owner holds that one), and
        // reaches the connections, which hold this one, from there.
        stopNoticeOf(*inner_) += Poco::delegate(this, &Handlers::stopped);
    }
    ~Handlers() override {
        try {
            stopNoticeOf(*inner_) -= Poco::delegate(this, &Handlers::stopped);
        } catch (...) {
        }
    }
    // The request is the connection's own, made by the server for this very call, which hands it
    // on as a constant only.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
        const bool told = std::exchange(t_current.toldToContinue, false);
        const auto version = RequestGate::answeredVersion(request.getVersion());
        if (version && *version != request.getVersion()) {
            auto& own = const_cast<Poco::Net::HTTPServerRequest&>(request);
            own.setVersion(std::string(*version));
            own.response().setVersion(std::string(*version));
        }
        if (request.getExpectContinue() &&
            (told || !RequestGate::asksToContinue(request.getVersion(), request.get(Poco::Net::HTTPRequest::EXPECT)))) {
            const_cast<Poco::Net::HTTPServerRequest&>(request).erase(Poco::Net::HTTPRequest::EXPECT);
        }
        return inner_->createRequestHandler(request);
    }

private:
    // A factory's stop notice, which only the server and the factory's own kind may reach (a
    // member of the factories' base reached through a factory of this kind).
    static Poco::BasicEvent<const bool>& stopNoticeOf(Poco::Net::HTTPRequestHandlerFactory& factory) {
        return factory.*(&Handlers::serverStopped);
    }
    void stopped(const void* sender, const bool& abortCurrent) { serverStopped(sender, abortCurrent); }
    Poco::Net::HTTPRequestHandlerFactory::Ptr inner_;
};

class RequestDeadline::Factory final : public Poco::Net::TCPServerConnectionFactory {
public:
    Factory(std::shared_ptr<RequestDeadline> owner, Poco::Net::HTTPServerParams::Ptr params,
            Poco::Net::HTTPRequestHandlerFactory::Ptr factory)
        : owner_(std::move(owner)), params_(std::move(params)), factory_(std::move(factory)) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new Connection(owner_, socket, params_, factory_);
    }

private:
    const std::shared_ptr<RequestDeadline> owner_;
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
};

std::shared_ptr<RequestDeadline> RequestDeadline::create(std::chrono::milliseconds requestRead) {
    return std::shared_ptr<RequestDeadline>(new RequestDeadline(requestRead));
}

RequestDeadline::RequestDeadline(std::chrono::milliseconds requestRead) : requestRead_(requestRead) {
    thread_ = std::thread([this] { loop(); });
}

RequestDeadline::~RequestDeadline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        entries_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

Poco::Net::TCPServerConnectionFactory::Ptr RequestDeadline::connectionFactory(
    Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr factory) {
    return new Factory(shared_from_this(), std::move(params), new Handlers(std::move(factory)));
}

std::size_t RequestDeadline::armed() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

RequestDeadline::Entry::~Entry() {
    if (fd >= 0) ::close(fd);
}

std::uint64_t RequestDeadline::arm(const Poco::Net::StreamSocket& socket, std::chrono::milliseconds extra) {
    std::uint64_t id;
    bool wake;
    // Taken on the connection's own thread, while its socket is certainly open.
    const int fd = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Out of descriptors: a connection that nothing could end in time is not served.
        OSKO_LOG(2, "no descriptor left to guard a request's deadline (errno %d): connection dropped", errno);
        try {
            socket.impl()->shutdown();
        } catch (const Poco::Exception&) {
        }
        return 0;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return 0;
        }
        id = nextId_++;
        const auto deadline = std::chrono::steady_clock::now() + requestRead_ + extra;
        entries_.try_emplace(id, deadline, fd);
        wake = deadline < wakeAt_;
    }
    if (wake) changed_.notify_all();
    return id;
}

void RequestDeadline::disarm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void RequestDeadline::requestRead() {
    if (t_current.owner && t_current.id != 0) {
        t_current.owner->disarm(t_current.id);
        t_current.id = 0;
    }
}

void RequestDeadline::rearmCurrent(std::chrono::milliseconds idle) {
    if (!t_current.owner || !t_current.socket) return;
    if (t_current.id != 0) t_current.owner->disarm(t_current.id);
    t_current.id = t_current.owner->arm(*t_current.socket, idle);
}

void RequestDeadline::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto next = std::chrono::steady_clock::time_point::max();
        const auto now = std::chrono::steady_clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.deadline <= now) {
                // The duplicate keeps the socket itself alive, so this ends this connection's
                // read even if its thread closed its own descriptor a moment ago.
                std::string peer = "?";
                sockaddr_storage address{};
                socklen_t length = sizeof address;
                if (::getpeername(it->second.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                    try {
                        peer = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length).toString();
                    } catch (const Poco::Exception&) {
                    }
                }
                ::shutdown(it->second.fd, SHUT_RDWR);
                OSKO_LOG(2, "request not received whole in time, connection from %s dropped", peer.c_str());
                it = entries_.erase(it);
            } else {
                next = std::min(next, it->second.deadline);
                ++it;
            }
        }
        wakeAt_ = next;
        if (next == std::chrono::steady_clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
    }
}
