#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::networkmanager {

// One netlink request to the kernel, sent on a socket of its own and acknowledged: the message
// (its netlink header, a family header, then attributes) is built here, and send() waits a bounded
// time for the kernel's acknowledgement.
class NetlinkRequest {
public:
    // type: the message type (RTM_NEWADDR, a generic family's id); flags besides NLM_F_REQUEST and
    // NLM_F_ACK; header: the family's fixed header (ifaddrmsg, genlmsghdr).
    NetlinkRequest(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t headerSize);

    void add(std::uint16_t attribute, const void* data, std::size_t size);
    void addU32(std::uint16_t attribute, std::uint32_t value) { add(attribute, &value, sizeof value); }
    // A text attribute, with its terminating NUL as the kernel expects.
    void addText(std::uint16_t attribute, const std::string& text) { add(attribute, text.c_str(), text.size() + 1); }

    // Sends the request over a socket of the protocol (NETLINK_ROUTE, NETLINK_GENERIC) and waits
    // at most bound for its acknowledgement; every other message answering it goes to onAnswer
    // first. 0 when the kernel acknowledged it (or ended its dump, for NLM_F_DUMP), else the error
    // it gave (ETIMEDOUT without an answer in time).
    int send(int protocol, std::chrono::milliseconds bound,
             const std::function<void(const nlmsghdr&)>& onAnswer = {}) const;

private:
    std::vector<char> message_;
};

// The attributes of a netlink message after its family header of headerSize bytes, each as
// (type, data, size); malformed ones end the walk.
void forEachAttribute(const nlmsghdr& message, std::size_t headerSize,
                      const std::function<void(std::uint16_t, const void*, std::size_t)>& each);

}  // namespace platform::networkmanager
