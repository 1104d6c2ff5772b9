/*
 * Carries one JSON request over HTTP or HTTPS and turns each failure derived from std::exception
 * into a logged false. request() picks TLS by the base URL, and exchange() then builds the target,
 * refuses hosts it must not contact, lets RequestInterceptor add headers, and sends the text. A
 * status-200 body goes through readBody to takeReply, which parses it and leaves the verdict to
 * ResponseInterceptor. init() must come before the first request, as it sets the fields that calls
 * then only read. TLS contexts are shared by the whole process and kept per CA-file path under a
 * mutex.
 */
#include "ConnectCenter/Network.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "PreConnect/PreConnectLog.h"
#include "Utils/HttpExchange.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"
#include "platform/safe_files.h"

#define NETWORK_LOG(fmt, ...) OSKO_LOG_TAGGED(writeLog, "Network", 2, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Strong suites only; the server's certificate is always verified.
constexpr const char* kCipherList = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:@STRENGTH";
constexpr int kVerifyDepth = 9;
// The longest file of certificates read (the system's whole bundle is about 200 KiB).
constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// The library's process-wide client set-up: installed once, with a handler that refuses every
// certificate that fails verification (no prompt, no exceptions).
void setUpTlsOnce(const Poco::Net::Context::Ptr& first) {
    static std::once_flag once;
    // Only the first context reaches the SSL manager as its default; later ones pass by here
    // without effect. If the set-up raises, call_once leaves the flag unset and the next call
    // tries again.
    std::call_once(once, [&first] {
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject = new Poco::Net::RejectCertificateHandler(false);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, first);
    });
}

// Adds the certificates (and revocation lists) of a PEM text to store, as a CA file is loaded;
// with a null store only counts them. How many certificates it holds.
std::size_t addCertificates(const std::string& pem, X509_STORE* store) {
    // The BIO reads pem in place without a copy, so pem must outlive it. The cast to int holds
    // because the callers pass text that was read under kMaxCaFileBytes.
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                       &BIO_free);
    std::size_t count = 0;
    STACK_OF(X509_INFO)* infos = in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr) : nullptr;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        // Without a store each certificate counts; with one, only those the store accepts. The
        // store takes its own reference, so freeing the list below does not take the certificates
        // away from it.
        if (info->x509 != nullptr && (store == nullptr || X509_STORE_add_cert(store, info->x509) == 1)) ++count;
        if (info->crl != nullptr && store != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // OpenSSL keeps errors in a queue per thread, and reading PEM to its end leaves an entry
    // there. Left in place, it could be taken for the failure of a later TLS call on this thread.
    ERR_clear_error();
    return count;
}

// The client context for the current CA-file setting; made once per setting and kept (the
// setting does not change while the service runs; tests use several).
Poco::Net::Context::Ptr clientContext() {
    // Before the platform is installed the path is empty, which is a key of its own in the map and
    // means the system's trust store alone.
    const std::filesystem::path caFile =
        platform::isInstalled() ? platform::current().settings.centerCaFile : std::filesystem::path();
    static std::mutex mutex;
    static std::map<std::filesystem::path, Poco::Net::Context::Ptr> contexts;
    std::lock_guard lock(mutex);
    // The key is the path and not the file's content. A context made while the file was refused is
    // kept as well, so a later change to the file under the same path is not seen by this process.
    if (const auto it = contexts.find(caFile); it != contexts.end()) return it->second;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "",
                                                             Poco::Net::Context::VERIFY_STRICT, kVerifyDepth,
                                                             /*loadDefaultCAs=*/true, kCipherList);
    if (!caFile.empty()) {
        // Read through the judgement's own descriptor: what is trusted is the file judged.
        std::string refused;
        if (const auto pem = Network::trustedCaText(caFile, refused)) {
            // These certificates are added to the system's, which loadDefaultCAs has already put
            // into the store; they do not replace them.
            addCertificates(*pem, SSL_CTX_get_cert_store(context->sslContext()));
        } else {
            NETWORK_LOG("%s; the connection center is verified with the system's trust store only", refused.c_str());
        }
    }
    // Leaves TLS 1.2 and newer.
    context->disableProtocols(Poco::Net::Context::PROTO_SSLV2 | Poco::Net::Context::PROTO_SSLV3 |
                              Poco::Net::Context::PROTO_TLSV1 | Poco::Net::Context::PROTO_TLSV1_1);
    context->enableExtendedCertificateVerification(true);  // the host name is checked too
    setUpTlsOnce(context);
    // Stored last, so a context whose set-up raised halfway is never found by a later call.
    contexts.emplace(caFile, context);
    return context;
}

// Reads the whole body; false when it is longer than the bound.
bool readBody(std::istream& in, std::string& out) {
    char buffer[8192];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and sets the stream's fail state, yet gcount still
        // tells how many bytes arrived. A body of 10000 bytes comes as 8192 and then 1808, and the
        // loop ends after both are appended.
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        // Checked before appending, so out never grows past the bound; a body of exactly
        // kMaxReplyBytes passes.
        if (out.size() + static_cast<std::size_t>(n) > Network::kMaxReplyBytes) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // True means only that the stream ended within the bound. An exchange that was cut off can
    // look the same, so the caller must also ask whether it ended early.
    return true;
}

}  // namespace

void Network::init(std::string baseUrl, int timeoutSeconds) {
    baseUrl_ = std::move(baseUrl);
    timeoutSeconds_ = timeoutSeconds;
    https_ = baseUrl_.size() >= 8 && baseUrl_.compare(0, 8, "https://") == 0;
}

bool Network::RequestInterceptor(Poco::Net::HTTPRequest&, const nlohmann::json&) {
    NETWORK_LOG("RequestInterceptor");
    return true;
}

bool Network::ResponseInterceptor(Poco::Net::HTTPRequest&, Poco::Net::HTTPResponse&, nlohmann::json&) {
    NETWORK_LOG("ResponseInterceptor");
    return true;
}

bool Network::request(std::string path, std::string method, const nlohmann::json& body, nlohmann::json& reply) {
    return https_ ? HTTPSRequest(path, method, body, reply) : HTTPRequest(path, method, body, reply);
}

bool Network::HTTPSRequest(const std::string& path, const std::string& method, const nlohmann::json& body,
                           nlohmann::json& reply) {
    return exchange(true, path, method, body, reply);
}

bool Network::HTTPRequest(const std::string& path, const std::string& method, const nlohmann::json& body,
                          nlohmann::json& reply) {
    return exchange(false, path, method, body, reply);
}

std::string Network::forLog(const std::string& text) {
    if (text.empty()) return text;
    // Masking comes before the cut so that it sees the whole text and not a value sliced at the
    // limit.
    std::string shown = preconnectlog::masked(text);
    if (shown.size() > kLogExcerptBytes) {
        // A masked text of 600 bytes is logged as its first 512 and three dots.
        shown.resize(kLogExcerptBytes);
        shown += "...";
    }
    for (char& c : shown) {
        // Line breaks and other control bytes become dots, so a body cannot spread over several
        // log lines.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    }
    return shown;
}

std::optional<std::string> Network::trustedCaText(const std::filesystem::path& file, std::string& refused) {
    auto pem = platform::readTrustedFile(file, "HARBO_CENTER_CA_FILE", kMaxCaFileBytes, refused);
    // With a null store this only counts. A file that holds nothing but keys or revocation lists
    // gives 0 and is refused.
    if (pem && addCertificates(*pem, nullptr) == 0) {
        refused = "HARBO_CENTER_CA_FILE " + file.string() + " is refused: it holds no PEM certificate";
        return std::nullopt;
    }
    return pem;
}

bool Network::isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    Poco::Net::IPAddress ip;
    return Poco::Net::IPAddress::tryParse(host, ip) && ip.isLoopback();
}

bool Network::takeReply(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response, const std::string& data,
                        nlohmann::json& reply) {
    const std::string& target = request.getURI();
    NETWORK_LOG("network respond, URI = %s, data = %s", target.c_str(), forLog(data).c_str());
    // An empty body is not an error at this point: reply stays as the caller passed it, and
    // ResponseInterceptor decides.
    if (!data.empty()) {
        nlohmann::json parsed = platform::outsidejson::parseOrDiscard(data);
        if (parsed.is_discarded()) {
            NETWORK_LOG("network respond is not JSON (%zu bytes), URI = %s", data.size(), target.c_str());
            return false;
        }
        // Assigned only after a successful parse, so text that is not JSON leaves reply unchanged.
        reply = std::move(parsed);
    }
    return ResponseInterceptor(request, response, reply);
}

bool Network::exchange(bool tls, const std::string& path, const std::string& method, const nlohmann::json& body,
                       nlohmann::json& reply) {
    try {
        // A base URL that does not parse raises here and ends in the handler below as false.
        const Poco::URI uri(baseUrl_ + path);
        std::string target = uri.getPathAndQuery();
        if (target.empty()) target = "/";
        const std::string& host = uri.getHost();
        // The length test must come first: for a host shorter than eight characters, size() - 8
        // would wrap round and compare would raise.
        if (host.size() >= 8 && host.compare(host.size() - 8, 8, ".invalid") == 0) {
            // A name that can never resolve (the built-in placeholder): no lookup leaves the PC.
            NETWORK_LOG("no connection center is configured (%s), request not sent, URI = %s", host.c_str(),
                        target.c_str());
            return false;
        }
        if (!tls && !isLoopbackHost(host)) {
            // Outside this machine the identity headers travel only over verified TLS.
            NETWORK_LOG("plain HTTP is used only for a loopback host, request not sent, URI = %s", target.c_str());
            return false;
        }
        const Poco::Net::Context::Ptr context = tls ? clientContext() : Poco::Net::Context::Ptr();

        Poco::Net::HTTPRequest request(method, target);
        request.setContentType("application/json");
        // Each attempt's session is made on a connection of its own, and names no host itself.
        request.setHost(host, uri.getPort());
        // Runs once, before the first attempt, so a retry sends the same headers even if the
        // account has changed meanwhile.
        if (!RequestInterceptor(request, body)) return false;

        // A null body becomes empty text and not the word "null". Invalid UTF-8 inside a string is
        // replaced, where the default handler would raise.
        const std::string text =
            body.is_null() ? std::string() : body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        NETWORK_LOG(" request, URI = %s, Data = %s", target.c_str(), forLog(text).c_str());
        // Taken from the finished text in bytes, after any replacement, so it matches what is
        // sent.
        request.setContentLength(static_cast<std::streamsize>(text.size()));

        const int attempts = tls ? kHttpsAttempts : 1;
        // A time-out of zero or less is raised to one second.
        const std::chrono::milliseconds timeout = std::chrono::seconds(std::max(1, timeoutSeconds_));
        std::string data;
        auto response = std::make_unique<Poco::Net::HTTPResponse>();
        for (int attempt = 1;; ++attempt) {
            // Each attempt gets a new response object, so no header of a 429 answer remains beside
            // those of the next.
            response = std::make_unique<Poco::Net::HTTPResponse>();
            // The time-out bounds each wait of the exchange and the whole exchange too: a center that
            // answers a byte at a time, or a stop of the service, ends it all the same.
            httpexchange::Exchange exchange(timeout);
            const auto session = exchange.openSession(host, uri.getPort(), context, timeout);
            session->sendRequest(request) << text;
            std::istream& in = session->receiveResponse(*response);
            const int status = static_cast<int>(response->getStatus());
            if (status == Poco::Net::HTTPResponse::HTTP_OK) {
                // Only a status 200 fills data, and each path from here leaves the loop, so no
                // attempt appends to an earlier one's bytes.
                const bool whole = readBody(in, data);
                // Asked before the length verdict, because a body cut off by the time-out or a
                // stop may have been read as complete. The exception leads to the handler below,
                // and the partial body is never parsed.
                if (exchange.ended()) throw Poco::TimeoutException("the exchange ran out of time or was stopped");
                if (!whole) {
                    NETWORK_LOG("network respond too long (over %zu bytes), URI = %s", kMaxReplyBytes, target.c_str());
                    return false;
                }
                break;
            }
            if (exchange.ended()) throw Poco::TimeoutException("the exchange ran out of time or was stopped");
            if (tls && status == Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS) {
                NETWORK_LOG("network request error, URI = %s, Status = %d Reason = %s, request num = %d", target.c_str(),
                            status, response->getReason().c_str(), attempt + 1);
                // With three attempts there are at most two waits. At a time-out of 30 seconds,
                // that makes 3 x 30 + 2 x 3 = 96 seconds in the longest case.
                if (attempt >= attempts) return false;
                if (platform::isInstalled()) {
                    platform::current().clock.sleepFor(std::chrono::milliseconds(kRetryWaitMs));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitMs));
                }
                // A stop may have come during the wait, so it is checked before another connection
                // is opened.
                if (httpexchange::cancelledHere()) {
                    NETWORK_LOG("request stopped before its next attempt, URI = %s", target.c_str());
                    return false;
                }
                continue;
            }
            // Any other status fails at once with its body unread; that includes 204 and
            // redirects, which are not followed.
            if (tls) {
                NETWORK_LOG("network request error, URI = %s, Status = %d Reason = %s", target.c_str(), status,
                            response->getReason().c_str());
            } else {
                NETWORK_LOG("network request error, URI = %s, Status = %d, Reason = %s", target.c_str(), status,
                            response->getReason().c_str());
            }
            return false;
        }
        // Reached only after a status 200. It stays inside the try block, so an exception from a
        // subclass's ResponseInterceptor also becomes false.
        return takeReply(request, *response, data, reply);
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so its handler has to stand first for
        // displayText to be used.
        std::cerr << e.displayText() << '\n';
        NETWORK_LOG("Http client send data's error:%s, URI = %s", e.displayText().c_str(), path.c_str());
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        NETWORK_LOG("Http client send data's error:%s, URI = %s", e.what(), path.c_str());
    }
    return false;
}
