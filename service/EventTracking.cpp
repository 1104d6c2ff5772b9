/*
 * Sends a usage text to a local UDP port after asking LocalDatagramPort who would receive it. The
 * text is checked first, then the port, and only then is a socket opened, for this one datagram;
 * failures come back as false, not as Poco exceptions.
 */
#include "EventTracking.h"

#include <Poco/Exception.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "LocalDatagramPort.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

// The most an IPv4 UDP datagram carries (65535 less the IP and UDP headers).
constexpr std::size_t kMaxDatagram = 65507;

}  // namespace

EventTracking::EventTracking()
    : host_("127.0.0.1"),
      port_(platform::isInstalled() ? platform::current().settings.portUsage : std::uint16_t{9997}) {}

bool EventTracking::Send(std::string text) {
    if (text.empty()) return false;
    // 65535 - 20 - 8 = 65507, so a text of 65507 bytes still goes and one of 65508 is refused
    // whole.
    if (text.size() > kMaxDatagram) {
        OSKO_LOG(2, "UDP client send data's error:%s", "text too long for one datagram");
        return false;
    }
    // Static, so one checker serves all instances.
    static LocalDatagramPort usagePort("the usage event is not sent to the usage port");
    switch (usagePort.check(port_)) {
        case LocalDatagramPort::Verdict::Trusted:
            break;
        case LocalDatagramPort::Verdict::NoReceiver:
            return true;  // as a datagram that nobody takes: lost without an error
        case LocalDatagramPort::Verdict::Refused:
            return false;
    }
    try {
        Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.sendTo(text.data(), static_cast<int>(text.size()), Poco::Net::SocketAddress(host_, port_));
        socket.close();
        return true;
    } catch (const Poco::Exception& e) {
        OSKO_LOG(2, "UDP client send data's error:%s", e.displayText().c_str());
        return false;
    }
}
