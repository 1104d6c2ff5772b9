#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "wlandevice.h"

// The PC's end of the LAN discovery on one network adapter: multicasts the PC's "RESPONSE"
// advert and drains the phones' adverts into the LAN device store.
//
// On this system a UDP socket bound to a unicast address gets no multicast, so the socket is
// bound to the discovery port on every address, shared (SO_REUSEADDR) with the sockets of the
// other adapters. It joins the group on its own adapter only, receives only the groups it joined
// itself (IP_MULTICAST_ALL off), sends through its adapter (IP_MULTICAST_IF) and drops datagrams
// that came in on another interface (IP_PKTINFO). Two adapters that are addresses of one
// interface therefore both see that interface's adverts.
//
// Everything runs on the service's main thread; the store and the observer list lock themselves.
class SSDPSocket {
public:
    // A datagram longer than this is dropped.
    static constexpr std::size_t kReceiveBufferSize = 2048;
    // The PC's advert is cut to this many bytes.
    static constexpr std::size_t kAdvertMaxBytes = 511;
    // One pass reads at most this many datagrams, so a flood cannot hold the main loop; the rest
    // wait for the next pass.
    static constexpr int kMaxDatagramsPerPass = 256;

    static constexpr const char* kTarnboxService = "com.osko.tarnbox.SERVICE";
    static constexpr const char* kShareService = "com.osko.share.CONNECT_PC";
    static constexpr const char* kPayloadKey = "compatGsonStr:";

    // The adapter's IPv4 address in network byte order (as inet_addr gives it); sets the socket up.
    explicit SSDPSocket(std::uint32_t address);
    ~SSDPSocket();
    SSDPSocket(const SSDPSocket&) = delete;
    SSDPSocket& operator=(const SSDPSocket&) = delete;

    // Makes and sets up the socket. A failed option only logs; without a socket at all, or while
    // it does not hold the discovery port (bindPort), the object sends and receives nothing.
    void createSocket(std::uint32_t address);
    void closeSocket();
    bool isOpen() const { return fd_ >= 0; }
    // Binds the discovery port, unless the socket holds it already; false (errno says why) when
    // another socket keeps it from this one. A port another program holds is tried again so.
    bool bindPort();
    bool isBound() const { return bound_; }
    // The group the adverts go to, as text, and the discovery port.
    std::string groupAddress() const;
    std::uint16_t port() const { return ntohs(local_.sin_port); }
    // The kernel's index of the adapter's interface; 0 when the address is not on this machine.
    unsigned interfaceIndex() const { return ifIndex_; }

    // Multicasts one advert with the PC's identity.
    void sendResponse(const std::string& deviceName, const std::string& deviceId, std::string account,
                      std::string openId);
    // Reads every waiting datagram (up to kMaxDatagramsPerPass) and stores the phones' adverts.
    void receiveSSDP(std::string pcOpenId);

    // ---- the advert format ----
    // The PC's advert JSON: compact, keys in ascending byte order.
    static std::string advertJson(const std::string& deviceName, const std::string& deviceId, const std::string& account,
                                  const std::string& openId, int port);
    // The whole advert datagram for the given local time, cut at kAdvertMaxBytes.
    static std::string buildResponse(const std::string& deviceName, const std::string& deviceId,
                                     const std::string& account, const std::string& openId, int port,
                                     const std::tm& localTime);
    // Standard Base64 with padding and without line breaks.
    static std::string base64Encode(std::string_view bytes);

    // One received datagram: filters it, decodes it and stores an accepted phone advert.
    static void handleDatagram(std::string_view text, const std::string& sender, const std::string& pcOpenId);
    // Parses one accepted advert and stores it, telling the observers when the phone is new or
    // its account, guide, open id or open-id match changed.
    static void insertResponseDevice(const std::string& text, const std::string& sender, std::string pcOpenId,
                                     bool isJson);
    // Fill the record from the JSON or the plain form; false when the text is empty or cannot be
    // read (missing or mistyped keys, a device id shorter than 4 bytes). An account longer than 6
    // bytes is kept whole with isAccountFull false: insertResponseDevice masks it.
    static bool parserResponseData(const std::string& text, osko::wlandevice& record);
    static bool parserTextData(const std::string& text, osko::wlandevice& record);
    // The display form of a name longer than 6 bytes: head, "****", tail.
    static void shortenDeviceName(std::string& name);

private:
    int fd_ = -1;
    bool bound_ = false;
    unsigned ifIndex_ = 0;
    sockaddr_in local_{};
    sockaddr_in group_{};
};
