#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dropwell/Cancel.h"

namespace dropwell {

// How the add-on talks HTTPS to the phone.
struct TransferSettings {
    std::chrono::seconds connectTimeout{10};
    // A transfer slower than lowSpeedBytes per second for lowSpeedTime fails (a stalled phone).
    std::chrono::seconds lowSpeedTime{30};
    long lowSpeedBytes = 1;
    // The phone's certificate is self-signed, so there is no chain to check. Empty: the server is
    // not verified. Else "sha256//<base64>" (several joined by ";"): the server's public key must
    // be one of these, or the connection is refused before anything is sent.
    std::string pinnedPublicKey;
    // The drag's cancel: a transfer stops at once when it reads cancelled.
    CancelToken cancel;
};

// True for "sha256//<44 Base64 characters>" items joined by ";".
bool isValidPin(std::string_view pin);

struct HttpResult {
    int curlCode = 0;        // CURLcode
    long status = 0;         // HTTP status; 0 when no answer came
    bool cancelled = false;  // stopped by requestCancel
    bool statusRefused = false;  // the answer's status was not 2xx (its body was not taken)
    std::string error;       // readable reason when not ok()
    // false: the body had neither a length nor chunks, and the connection ended without the TLS
    // close, so nothing shows that it is whole (it may have been cut anywhere)
    bool bodyEndConfirmed = true;
    bool ok() const { return curlCode == 0 && status >= 200 && status <= 299 && !cancelled; }
    // The server answered the request whole or with an error status, whatever that status was.
    bool answered() const { return status != 0 && !cancelled && (curlCode == 0 || statusRefused); }
};

struct HttpRequest {
    std::string url;
    bool post = false;
    std::string_view body;             // POST body
    std::vector<std::string> headers;  // "Name:value" lines
    // Receives the body of a 2xx answer chunk by chunk; false stops the transfer. The body of any
    // other status is never passed on.
    std::function<bool(const char* data, std::size_t n)> onBody;
};

// Runs one request to an https URL (no other scheme, no redirects), stopping at once when the
// settings' cancel token is cancelled. Never throws.
HttpResult performRequest(const HttpRequest& request, const TransferSettings& settings);

}  // namespace dropwell
