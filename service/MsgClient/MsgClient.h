#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class IMsgClient {
public:
    virtual ~IMsgClient() = default;
    virtual void setUrl(std::string url) = 0;
    virtual bool Send(std::string body, std::string& reply) = 0;
};

// The service's HTTP client for the local servers of the PC clients (and the supervisor's probe of
// the service's own command server). One object per exchange: set the URL, Send once, drop it.
//
// What it sends is for the user's programs (the phone's hand-off, the account and open id in the
// device lists, the consent question of a remembered phone) and what comes back is believed (the
// PC's device id, the consent itself); and any account of the PC may listen on a port that is
// free. So every exchange first makes sure, on the connection itself, that the program at the other
// end is root's, the user's or the service's own (isRootOrUserAccount): after the connect and
// before any byte is sent, the kernel is asked who accepted this connection or, while it waits to
// be accepted, whose listener holds it (platform::localTcpServerOwner). Asked of the connection
// made, not of the port before it, the answer cannot change between the look and the send.
class MsgClient final : public IMsgClient {
public:
    // Largest reply body taken; a longer one fails the exchange.
    static constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

    // Targets the product client's server: "http://127.0.0.1:<product client port>/".
    MsgClient();

    void setUrl(std::string url) override;
    // POSTs body (content type "text/plain") to the URL and appends the reply body to reply,
    // whatever the HTTP status. False for an empty body or URL, a transport failure or a reply
    // over kMaxReplyBytes (nothing of such a reply is kept). The exchange's time-out is 30 s when
    // the body mentions "nfcConection" or the URL "/connectDevice", else 5 s; it bounds every wait
    // and the whole exchange, which also ends at once when the caller's cancel group or the
    // service stops (httpexchange); nothing of an answer cut short so is kept either. A server of
    // another account gets nothing: false, as when no client listens (refused() tells them apart),
    // and the log names the account (once each time the holder of a port changes).
    bool Send(std::string body, std::string& reply) override;

    // The last Send sent nothing because another account's program holds the server's port.
    bool refused() const { return refused_; }

    // Replaces the time-out rule above with a fixed time-out (the supervisor's probe uses it).
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // One more header of the request (the supervisor's probe token).
    void addHeader(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }

    // "http://127.0.0.1:<port><path>"
    static std::string localUrl(std::uint16_t port, const std::string& path);

private:
    std::string url_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool refused_ = false;
};
