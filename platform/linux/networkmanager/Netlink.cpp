/*
 * Builds a netlink request in one contiguous byte buffer, exchanges it with the kernel and walks
 * the attributes of what comes back. The constructor lays down the netlink and family headers,
 * each add() appends one attribute and renews the total length, and send() can then transmit the
 * buffer as it is. Replies reach the caller's callback as whole messages, which forEachAttribute()
 * can take apart.
 */
#include "Netlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::networkmanager {
namespace {

// One fixed number is enough because each send() opens its own socket, so two requests never share
// a reply stream.
constexpr std::uint32_t kSequence = 1;

}  // namespace

NetlinkRequest::NetlinkRequest(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t headerSize)
    : message_(NLMSG_SPACE(headerSize)) {
    auto* h = reinterpret_cast<nlmsghdr*>(message_.data());
    h->nlmsg_len = static_cast<std::uint32_t>(message_.size());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    h->nlmsg_seq = kSequence;
    std::memcpy(NLMSG_DATA(h), header, headerSize);
}

// nla_len leaves out the padding while the buffer includes it: a 3-byte value added to a 24-byte
// message gets nla_len 7 and grows the message to 32.
void NetlinkRequest::add(std::uint16_t attribute, const void* data, std::size_t size) {
    const std::size_t at = NLMSG_ALIGN(message_.size());
    message_.resize(at + NLA_ALIGN(NLA_HDRLEN + size));
    auto* a = reinterpret_cast<nlattr*>(message_.data() + at);
    a->nla_type = attribute;
    a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    if (size > 0) std::memcpy(message_.data() + at + NLA_HDRLEN, data, size);
    // The resize may have moved the buffer, so the header is looked up afresh.
    reinterpret_cast<nlmsghdr*>(message_.data())->nlmsg_len = static_cast<std::uint32_t>(message_.size());
}

int NetlinkRequest::send(int protocol, std::chrono::milliseconds bound,
                         const std::function<void(const nlmsghdr&)>& onAnswer) const {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) return errno;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message_.data(), message_.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return errno;
    }
    // The answers: this request's messages, then its acknowledgement (an error message, 0 for
    // success); anything else on the socket is skipped.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    alignas(nlmsghdr) char answer[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A remainder under one millisecond truncates to 0 and counts as expired; the request has
        // been sent by then, so the kernel may still have carried it out.
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return errno;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        const std::size_t size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(answer + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
            // Advancing before the checks below lets their continue move on to the next message.
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != kSequence) continue;
            // A dump ends with its own message instead of an acknowledgement.
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                // The kernel reports a negated errno: -17 is returned as 17 (EEXIST), and 0 stays
                // 0.
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            }
            if (onAnswer) onAnswer(*h);
        }
    }
}

void forEachAttribute(const nlmsghdr& message, std::size_t headerSize,
                      const std::function<void(std::uint16_t, const void*, std::size_t)>& each) {
    const auto* base = reinterpret_cast<const char*>(&message);
    std::size_t at = NLMSG_SPACE(headerSize);
    while (at + NLA_HDRLEN <= message.nlmsg_len) {
        const auto* a = reinterpret_cast<const nlattr*>(base + at);
        // A length below the attribute header would underflow the size passed on, and a zero
        // length would never advance.
        if (a->nla_len < NLA_HDRLEN || a->nla_len > message.nlmsg_len - at) return;
        // The mask strips the nested and byte-order flag bits from the type.
        each(static_cast<std::uint16_t>(a->nla_type & NLA_TYPE_MASK), base + at + NLA_HDRLEN, a->nla_len - NLA_HDRLEN);
        at += NLA_ALIGN(a->nla_len);
    }
}

}  // namespace platform::networkmanager
