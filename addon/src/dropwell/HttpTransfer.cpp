#include "HttpTransfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "Cancel.h"

namespace dropwell {
namespace {

void globalInit() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

struct Call {
    CURL* easy = nullptr;
    const HttpRequest* request = nullptr;
    const CancelToken* cancel = nullptr;
    std::string_view body;
    bool statusChecked = false;
    bool statusRefused = false;
    bool cancelled = false;
    bool consumerStopped = false;
    bool tlsClosed = false;  // the server's close_notify came
};

bool statusOk(long s) { return s >= 200 && s <= 299; }

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const std::size_t n = size * count;
    if (call->cancel->cancelled()) {
        call->cancelled = true;
        return 0;
    }
    if (!call->statusChecked) {
        long status = 0;
        curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
        call->statusChecked = true;
        call->statusRefused = !statusOk(status);
    }
    if (call->statusRefused) return 0;  // an error page is never taken for the content
    if (call->request->onBody && !call->request->onBody(data, n)) {
        call->consumerStopped = true;
        return 0;
    }
    return n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    const std::size_t n = std::min(size * count, call->body.size());
    std::copy_n(call->body.data(), n, buffer);
    call->body.remove_prefix(n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* call = static_cast<Call*>(user);
    if (call->cancel->cancelled()) {
        call->cancelled = true;
        return 1;
    }
    return 0;
}

// Where a connection's TLS context keeps its request (an index of our own: libcurl may use the
// context's application data itself).
int callIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Records that the server closed the TLS connection properly (its close_notify alert), which is
// the only sign that a body delimited by the end of the connection arrived whole.
void onTlsInfo(const SSL* ssl, int where, int value) {
    // Only an alert read from the server: our own close (written when libcurl ends) is no sign.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL3_AD_CLOSE_NOTIFY) return;
    if (auto* call = static_cast<Call*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), callIndex()))) call->tlsClosed = true;
}

// Runs on the connection's own TLS context (one per connection; a request has a connection of its
// own) before the connection is made from it.
CURLcode watchTlsClose(CURL*, void* sslCtx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    if (callIndex() < 0 || SSL_CTX_set_ex_data(ctx, callIndex(), user) != 1) return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_info_callback(ctx, &onTlsInfo);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A cut without the close is an error where the TLS layer can tell (newer libcurl).
    SSL_CTX_clear_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    return CURLE_OK;
}

// Whether the answer declared where its body ends (a length, chunks, or the framing of HTTP/2);
// else only the end of the connection delimits it.
bool bodyEndDeclared(CURL* easy) {
    // HTTP/2 and later end every body with a frame of their own.
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version >= CURL_HTTP_VERSION_2_0) return true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) return true;
    curl_header* h = nullptr;
    if (curl_easy_header(easy, "Transfer-Encoding", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr &&
        h->value != nullptr) {
        std::string value(h->value);
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value.find("chunked") != std::string::npos;
    }
    return false;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool isValidPin(std::string_view pin) {
    constexpr std::string_view kPrefix = "sha256//";
    if (pin.empty()) return false;
    while (!pin.empty()) {
        const std::size_t end = pin.find(';');
        std::string_view item = pin.substr(0, end);
        pin = end == std::string_view::npos ? std::string_view() : pin.substr(end + 1);
        if (end != std::string_view::npos && pin.empty()) return false;  // a trailing ";"
        if (item.substr(0, kPrefix.size()) != kPrefix) return false;
        item.remove_prefix(kPrefix.size());
        // A SHA-256 digest in Base64: 43 characters and one "=".
        if (item.size() != 44 || item.back() != '=') return false;
        for (std::size_t i = 0; i + 1 < item.size(); ++i) {
            const char c = item[i];
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
            if (!ok) return false;
        }
    }
    return true;
}

HttpResult performRequest(const HttpRequest& request, const TransferSettings& settings) {
    globalInit();
    HttpResult result;
    if (settings.cancel.cancelled()) {
        result.cancelled = true;
        result.curlCode = CURLE_ABORTED_BY_CALLBACK;
        result.error = "cancelled";
        return result;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        result.curlCode = CURLE_FAILED_INIT;
        result.error = "no transfer handle";
        return result;
    }
    if (!settings.pinnedPublicKey.empty() && !isValidPin(settings.pinnedPublicKey)) {
        result.curlCode = CURLE_SSL_PINNEDPUBKEYNOTMATCH;
        result.error = "malformed public-key pin";
        return result;
    }
    Call call;
    call.easy = easy.get();
    call.request = &request;
    call.cancel = &settings.cancel;
    call.body = request.body.substr(0, request.body.find('\0'));

    CURL* e = easy.get();
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count() * 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedBytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.lowSpeedTime.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);
    // The phone's certificate is self-signed: no chain and no name to check. A pinned key, when
    // given, is checked by libcurl whatever these two say.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    if (!settings.pinnedPublicKey.empty()) curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, settings.pinnedPublicKey.c_str());
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &watchTlsClose) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &call) != CURLE_OK) {
        // Without it a cut-off answer could pass for a whole one: no transfer at all.
        result.curlCode = CURLE_NOT_BUILT_IN;
        result.error = "the TLS close of the connection cannot be watched";
        return result;
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const std::string& h : request.headers) {
        curl_slist* l = curl_slist_append(headers.get(), h.c_str());
        if (l == nullptr) {
            result.curlCode = CURLE_OUT_OF_MEMORY;
            result.error = "header list";
            return result;
        }
        headers.release();
        headers.reset(l);
    }
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (request.post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &call);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }

    CURLcode code = CURLE_OK;
    {
        curl_multi_add_handle(multi.get(), e);
        // Registered while it runs, so that a cancel wakes the wait below at once.
        CancelRegistration registration(multi.get());
        int runningHandles = 1;
        for (;;) {
            if (curl_multi_perform(multi.get(), &runningHandles) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (runningHandles == 0) break;
            if (settings.cancel.cancelled()) {
                call.cancelled = true;
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Wakes on traffic, on requestCancel, or after a second so that the time-outs run.
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
        }
        if (runningHandles == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
            }
        }
        curl_multi_remove_handle(multi.get(), e);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
    // libcurl takes the end of the connection for the end of such a body even when the connection
    // was cut without the TLS close: only the close tells it is whole.
    result.bodyEndConfirmed = code != CURLE_OK || bodyEndDeclared(e) || call.tlsClosed;
    result.curlCode = code;
    result.cancelled = call.cancelled;
    result.statusRefused = call.statusRefused || (code == CURLE_OK && !statusOk(result.status));
    if (call.cancelled) {
        result.error = "cancelled";
    } else if (call.statusRefused || (code == CURLE_OK && !statusOk(result.status))) {
        result.error = "HTTP status " + std::to_string(result.status);
    } else if (call.consumerStopped) {
        result.error = "the content could not be stored";
    } else if (code != CURLE_OK) {
        result.error = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    }
    return result;
}

}  // namespace dropwell
