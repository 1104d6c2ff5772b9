#pragma once
// What the summary of the guest's roads says about a failed road beyond its failure messages.
#include <string>

namespace guest {

// The first line of a road's kept service log (keepServiceLog): the offset of the guest's local
// time, in which the service stamps its lines, from UTC ("+0100"), so that they can be set beside
// the daemons' lines, which are stamped in seconds since 1970.
constexpr const char* kServiceLogClock = "---- the service's times are the guest's local time, UTC";
// A line of a road's kept service log: when the road's first check failed, in milliseconds since
// 1970 (roadFailedAt), so that a wait of the service's that ran out only later, or one it had
// already recovered from, is not taken for the road's cause.
constexpr const char* kRoadFailedAt = "---- the road failed at (ms since 1970) ";

// When the running test's first check failed, in milliseconds since 1970; -1 while none has (or
// outside a test). Recorded by a listener of this program's tests.
long long roadFailedAt();

// Whether the road failed because a daemon came up late: the last of the service's bounded waits
// (the Wi-Fi Direct group, NetworkManager's hotspot, an access point of the service's own) that ran
// out in serviceLog before the road failed (kRoadFailedAt; without that line, by the log's end) and
// that the service did not ask for again before the failure (from one it asked for again it went
// on; an earlier one it never asked for again then counts); how long the service waited from its
// request, and when the daemon did bring it up, counted from that request, as wpaSupplicantLog
// (wpa_supplicant -t) or networkManagerLog show. A Wi-Fi Direct group
// counts only as one the PC owns on an interface of the service's: the access point on its own
// group interface, or a group wpa_supplicant started for it with the PC as the owner (GO). One
// line, opening with "late daemon:" (up after the service gave up), "daemon never up:" (not up by
// the service's next request or the end of its log) or "daemon in time:" (up within the wait: the
// service missed it); empty when no such wait ran out.
std::string lateDaemonFinding(const std::string& serviceLog, const std::string& wpaSupplicantLog,
                              const std::string& networkManagerLog);

}  // namespace guest
