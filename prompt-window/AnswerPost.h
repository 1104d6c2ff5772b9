#pragma once

#include <string>

// The user's answer as the service's command API reads it, and the HTTP POST that carries it.
namespace answerpost {

enum class Answer { Agree, Refuse };

// The JSON text of an answer, exactly as sent: {"event":"QtAgree","args":[]} (29 bytes) or
// {"event":"QtRefuse","args":[]} (30 bytes).
std::string answerText(Answer answer);

// A framed message: the payload's byte length in decimal, "#", the payload. Empty for an empty
// payload, which is never framed.
std::string frame(const std::string& payload);

// "29#{...}" or "30#{...}".
std::string answerBody(Answer answer);

// The most of a reply that is kept; the service's replies are a few dozen bytes.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// POSTs body as "text/plain" over HTTP/1.1 with keep-alive to the URL's host, port, path and
// query, and reads the whole reply into reply (at most kMaxReplyBytes). Prints "result:<status>,
// reason:<reason>" and the reply ("recv : ") on standard output. True once a reply arrived,
// whatever its status; false, with "Http error:<text>" on standard error, when the URL is bad or
// the exchange fails (nothing listens, time-out, reset). Only a listener of root's or of this
// process's account is posted to (the kernel tells whose it is): one of another account is
// never connected to, and said so.
bool httpPost(const std::string& url, const std::string& body, std::string& reply);

// Bound of each connect, send and receive of the exchange (the library's own default).
inline constexpr int kTimeoutSeconds = 60;

}  // namespace answerpost
