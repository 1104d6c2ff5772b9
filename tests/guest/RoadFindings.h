#pragma once
// What the summary of the guest's roads says about a failed road beyond its failure messages.
#include <string>

namespace guest {

// The first line of a road's kept service log (keepServiceLog): the offset of the guest's local
// time, in which the service stamps its lines, from UTC ("+0100"), so that they can be set beside
// the daemons' lines, which are stamped in seconds since 1970.
constexpr const char* kServiceLogClock = "---- the service's times are the guest's local time, UTC";

// Whether the road failed because a daemon came up late: the first of the service's bounded waits
// that ran out in serviceLog (the Wi-Fi Direct group, NetworkManager's hotspot, an access point of
// the service's own), how long the service waited from its request, and when the daemon did bring
// it up, counted from that request, as wpaSupplicantLog (wpa_supplicant -t) or networkManagerLog
// show. One line, opening with "late daemon:" (up after the service gave up), "daemon never up:"
// (not up by the service's next request or the end of its log) or "daemon in time:" (up within
// the wait: the service missed it); empty when none of those waits ran out.
std::string lateDaemonFinding(const std::string& serviceLog, const std::string& wpaSupplicantLog,
                              const std::string& networkManagerLog);

}  // namespace guest
