/*
 * Answers HTTP/1.1 requests over TLS for tests, with a key and certificate made in the
 * constructor. A connection runs through serve() on an acceptor thread: handshake, read head and
 * body, record the request, ask the handler, then send the reply with its delay or fault. The
 * recorded requests, stall count and release flag share one mutex and one condition variable,
 * which the wait methods use to follow progress. Shutdown has to wake the waiting workers before
 * the acceptor joins them.
 */
#include "TestHttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace dropwell::testing {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr std::size_t kMaxWorkers = 64;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Sends all n bytes, looping because one SSL_write may take only part. Its length is an int, so a
// call is given at most 1 MiB. False means the connection failed partway.
bool writeAll(SSL* ssl, const char* data, std::size_t n) {
    while (n > 0) {
        const int w = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

TestHttpsServer::TestHttpsServer(Handler handler) : handler_(std::move(handler)) {
    // Applies to the whole process: a write to a client that has already gone then returns an
    // error instead of ending the test program.
    std::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("key or certificate");
    // The field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until 24 hours from now, which leaves room for small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("phone"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw std::runtime_error("TLS context");
    ctx_ = ctx;

    // The first call only measures the encoding. The second writes it and moves p past the end, so
    // the hash below starts from der.data().
    const int len = i2d_PUBKEY(key, nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    // A 32-byte digest becomes 44 base64 characters plus a terminating null, which fits in 64.
    unsigned char b64[64] = {0};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    pin_ = "sha256//" + std::string(reinterpret_cast<char*>(b64));
    X509_free(cert);
    EVP_PKEY_free(key);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t alen = sizeof(addr);
    // Port 0 lets the system choose, and getsockname reads the choice back into addr.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
        throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
    // Started last, since a connection may be served at once and serve() needs the TLS context.
    acceptor_ = std::make_unique<SocketAcceptor>(listenFd_, [this](int fd) { serve(fd); }, kMaxWorkers);
}

TestHttpsServer::~TestHttpsServer() {
    {
        // Setting the flag under the mutex keeps a worker from missing the wake-up between
        // checking its condition and sleeping. This precedes stop(), whose socket shutdown doesn't
        // wake a worker waiting on changed_.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    acceptor_->stop();
    ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TestHttpsServer::serve(int fd) {
    // Bounds each blocked socket read or write to 20 seconds, so a silent client can't hold a
    // worker forever.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    bool cut = false;
    // The acceptor closes the connection: without a TLS close first, it is cut off.
    auto finish = [&] {
        if (!cut) SSL_shutdown(ssl);
        SSL_free(ssl);
    };
    if (SSL_accept(ssl) != 1) {
        // SSL_shutdown must not be called after a failed handshake, so finish() only frees the
        // session.
        cut = true;
        finish();
        return;
    }
    std::string data;
    char buf[16384];
    std::size_t headEnd = std::string::npos;
    // The head may arrive in several reads, and the last one may already contain the start of the
    // body. The size is checked before a read, so data can pass kMaxHead by up to one buffer.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
        const int r = SSL_read(ssl, buf, sizeof(buf));
        if (r <= 0) break;
        data.append(buf, static_cast<std::size_t>(r));
    }
    if (headEnd == std::string::npos) {
        finish();
        return;
    }
    Request req;
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // index 4: "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        // lineEnd is the line break before this header. With breaks at 15 and 24, the line is the
        // 7 characters from index 17, such as "Host: x".
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers[lower(line.substr(0, colon))] = value;
        }
        lineEnd = next;
    }
    req.body = data.substr(headEnd + 4);
    const auto cl = req.headers.find("content-length");
    // Without a Content-Length nothing more is read, and the body is whatever came along with the
    // head.
    const std::size_t want = cl == req.headers.end() ? 0 : std::min<std::size_t>(std::stoul(cl->second), kMaxBody);
    while (req.body.size() < want) {
        const int r = SSL_read(ssl, buf, sizeof(buf));
        if (r <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(r));
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so waitForRequests() can return while the answer is
        // still being prepared.
        requests_.push_back(req);
        changed_.notify_all();
    }
    // Called without the mutex: the handler may run on several threads at once, and may itself
    // call requests().
    const Reply reply = handler_(req);
    if (reply.delayBeforeHead.count() > 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, reply.delayBeforeHead, [this] { return stopping_.load(); });
    }
    std::ifstream file;
    std::size_t size = reply.body.size();
    if (!reply.file.empty()) {
        file.open(reply.file, std::ios::binary);
        size = static_cast<std::size_t>(std::filesystem::file_size(reply.file));
    }
    const std::string headOut = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                                "\r\nContent-Type: application/octet-stream\r\n" +
                                (reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                 : reply.declareLength ? "Content-Length: " + std::to_string(size) + "\r\n"
                                                       : std::string()) +
                                "Connection: close\r\n\r\n";
    bool ok = writeAll(ssl, headOut.data(), headOut.size());
    // The head still declares the full size under a fault. With 1000 bytes and faultAfter 300, the
    // client is told 1000 and gets 300.
    const std::size_t limit = reply.fault == Fault::None ? size : std::min(size, reply.faultAfter);
    std::vector<char> chunk(256 * 1024);
    for (std::size_t sent = 0; ok && sent < limit && !stopping_;) {
        const std::size_t n = std::min(chunk.size(), limit - sent);
        if (reply.file.empty()) {
            std::copy_n(reply.body.data() + sent, n, chunk.data());
        } else {
            file.read(chunk.data(), static_cast<std::streamsize>(n));
        }
        if (reply.chunked) {
            char sizeLine[32];
            // The chunk size is in hexadecimal: a full 262144-byte buffer is announced as "40000".
            const int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
            ok = writeAll(ssl, sizeLine, static_cast<std::size_t>(len)) && writeAll(ssl, chunk.data(), n) &&
                 writeAll(ssl, "\r\n", 2);
        } else {
            ok = writeAll(ssl, chunk.data(), n);
        }
        sent += n;
    }
    // Left out under a fault, so the client can tell that the chunked body is incomplete.
    if (ok && reply.chunked && reply.fault == Fault::None) ok = writeAll(ssl, "0\r\n\r\n", 5);
    if (reply.fault == Fault::Stall) {
        std::unique_lock lock(mutex_);
        ++stalled_;
        changed_.notify_all();
        // The wait ends on release, on shutdown or after 120 seconds. The count is raised only for
        // its duration, so waitForStall() sees stalls in progress, not past ones.
        changed_.wait_for(lock, std::chrono::seconds(120), [this] { return released_ || stopping_.load(); });
        --stalled_;
        cut = true;
    } else if (reply.fault == Fault::Drop) {
        cut = true;
    }
    finish();
}

std::vector<TestHttpsServer::Request> TestHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestHttpsServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool TestHttpsServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TestHttpsServer::waitForStall(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stalled_ > 0; });
}

void TestHttpsServer::releaseStalled() {
    std::lock_guard lock(mutex_);
    // Never reset, so stalls that begin later end at once.
    released_ = true;
    changed_.notify_all();
}

}  // namespace dropwell::testing
