#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SSDPSocket/SSDPSocket.h"
#include "SocketBase/HeldPort.h"
#include "platform/adapters.h"

class LanRequestThreads;

// One Ethernet or Wi-Fi adapter of the PC in the LAN discovery. While the adapter has a usable
// IPv4 address it owns an SSDPSocket on it and, from the first discovery pass on, a TCP listener
// on the LAN port of that address, on a thread of its own. Each accepted connection goes to the
// request handler on a thread of LanRequestThreads, and belongs to the handler from then on.
//
// Both ports may be held by another program when they are to be taken (any account may bind them
// first). The listener's thread then tries its port again after growing waits (HeldPort) and takes
// it as soon as it is free; the discovery socket, used only on the discovery passes, is looked at
// again on each pass. Each holder is named in a warning once. The discovery socket is used only
// while it holds its port and no other account's socket could take the group's datagrams there
// (address reuse lets any account share the port), and the PC is announced on the adapter only
// while its listener listens as well: a phone that finds the PC reaches the service, not another
// program.
//
// The main thread drives the object (construction, detectStateChange, stop). The listener thread
// shares only the listening socket (under a lock), the listening and kill flags with it; stopping
// the listener shuts that socket down, which wakes the thread, and joins it.
class oskoAdapter {
public:
    // The thread body of one accepted connection: the phone's address, the connected socket,
    // which the handler closes, and when it was accepted.
    using RequestHandler =
        std::function<void(std::string phoneAddress, int socketFd, std::chrono::steady_clock::time_point acceptedAt)>;

    oskoAdapter(platform::AdapterInfo entry, std::string address, RequestHandler handler, LanRequestThreads& requests,
                PortWaits retry = {});
    virtual ~oskoAdapter();
    oskoAdapter(const oskoAdapter&) = delete;
    oskoAdapter& operator=(const oskoAdapter&) = delete;

    // Follows the adapter's address in a freshly read adapter list.
    void detectStateChange();
    // The same with a list read once for the whole pass (false: the read failed).
    void detectStateChange(const std::vector<platform::AdapterInfo>& adapters, bool listRead);
    // The listener thread's body: accepts on the listening socket until the kill flag rises.
    void initTcpServer(std::string address);
    // Stops the listener and closes the socket (the service's stop).
    void stop();

    SSDPSocket* ssdpSocket() { return ssdpSocket_.get(); }
    std::string address() const;
    // The listener listens on the adapter's address and the LAN port.
    bool isListening() const { return listening_.load(); }
    // The discovery socket holds its port, and no other account's socket could take the group's
    // datagrams there (as of the last look: construction or the last detectStateChange).
    bool discoveryPortOurs() const { return discoveryOurs_; }
    // The PC may be announced from this adapter: its discovery socket is the service's alone and its
    // listener listens.
    bool announces() const { return discoveryOurs_ && isListening(); }
    const platform::AdapterInfo& entry() const { return entry_; }

    // ---- address rules ----
    // Neither empty nor "0.0.0.0".
    static bool isUsableAddress(const std::string& address);
    // Ends with a full stop and the digit 1: the PC's own hotspot or a gateway, never discovered on.
    static bool endsWithDotOne(const std::string& address);
    // The adapter's first IPv4 address as text; "0.0.0.0" when it has none or is down.
    static std::string firstAddress(const platform::AdapterInfo& adapter);
    // Ethernet or Wi-Fi: the adapters discovery runs on.
    static bool isDiscoveryType(const platform::AdapterInfo& adapter);

private:
    bool isSameAdapter(const platform::AdapterInfo& other) const;
    void makeSocket(const std::string& address);
    // Takes the discovery port when the socket does not hold it yet and looks at who else could
    // take the group's datagrams there; sets discoveryOurs_.
    void checkDiscoveryPort();
    void startListener();
    // One try to listen on the adapter's address and the LAN port; false, with the holder reported
    // (once each), when the port is not to be had.
    bool listenOnLanPort(const std::string& address);
    void stopListener();
    void closeListenSocket();
    void setAddress(std::string address);

    const platform::AdapterInfo entry_;
    const RequestHandler handler_;
    LanRequestThreads& requests_;
    mutable std::mutex addressMutex_;
    std::string address_;
    std::unique_ptr<SSDPSocket> ssdpSocket_;
    bool firstPass_ = true;
    HeldPort discoveryPort_;
    bool discoveryOurs_ = false;

    std::thread listener_;
    mutable std::mutex listenMutex_;
    int listenSocket_ = -1;
    std::atomic<bool> killListener_{false};
    std::atomic<bool> listening_{false};
    // The main thread's until the listener thread starts, then that thread's until it is joined.
    HeldPort lanPort_;
};
