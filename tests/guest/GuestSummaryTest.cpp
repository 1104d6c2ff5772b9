// How the summary of the guest's roads reads a failed road's logs, on the host alone: small logs in
// the forms the guest's service, wpa_supplicant (-t) and NetworkManager write.
#include <gtest/gtest.h>

#include "RoadFindings.h"

namespace {

// 2026-12-16 12:00:00 UTC in seconds since 1970.
constexpr long long kNoon = 1797422400;

// A line of the service's log at that local time, as one of its writers stamps and tags it.
std::string service(const std::string& time, const std::string& where, const std::string& message) {
    // The stamp is local time without a zone, so a log only means another zone when a
    // kServiceLogClock line stands in it, and the cases without one are read as UTC. The where
    // text already holds an inner "][", which makes this one pair of brackets come out as two
    // fields, source position and function. Lines end in CR LF here, while the daemons' lines
    // below end in LF alone.
    return "[2026-12-16 " + time + "][info]:[4321][4325][ConntctionModule][" + where + "]:" + message + "\r\n";
}

// A wpa_supplicant line (-t) and a NetworkManager line, seconds after noon UTC.
std::string wpa(double after, const std::string& text) {
    // The longest stamp used here is 19 characters, ten digits of seconds, the point, six digits
    // and ": ", so it fits with its terminating null.
    char stamp[32];
    // The cast cuts after down to whole seconds and the remainder becomes microseconds: 7.512345
    // gives 1797422407.512345. The 0.5 rounds before the second cast truncates, since 9.7 less 9
    // is slightly under 0.7 in binary and would otherwise print as .699999. A time before noon
    // must be whole, as -10 is, because a negative remainder would print a minus sign after the
    // point.
    std::snprintf(stamp, sizeof stamp, "%lld.%06d: ", kNoon + static_cast<long long>(after),
                  static_cast<int>((after - static_cast<long long>(after)) * 1e6 + 0.5));
    return stamp + text + "\n";
}
// NetworkManager's form differs from wpa_supplicant's in more than its prefix: the time stands in
// brackets and carries four decimals, so the same moment is written with less precision in this
// log.
std::string nm(double after, const std::string& text) {
    char stamp[48];
    // The remainder is scaled to ten-thousandths and rounded as in wpa(): 34.68 becomes
    // [1797422434.6800]. The zero padding keeps small fractions right, so 0.05 would print .0500
    // and not .500.
    std::snprintf(stamp, sizeof stamp, "<info>  [%lld.%04d] ", kNoon + static_cast<long long>(after),
                  static_cast<int>((after - static_cast<long long>(after)) * 1e4 + 0.5));
    return stamp + text + "\n";
}

// These are where arguments for service(), which adds the outermost brackets. A request's time
// counts from the line tagged here that says "start wifi direct ...". The opener's line before it
// and the second line under this same tag do not move it: in kGroupRanOut the request is at 0.1 s,
// not at 0.0 or 0.3.
const std::string kStartGroup = "WfdShare.cpp:218][osko::WfdShare::start";
// Both ends of the wait are logged under this tag, the timeout and the arrival of the group
// (kGroupStarted), so the message has to tell them apart.
const std::string kGroupWait = "WfdShare.cpp:301][osko::WfdShare::waitForAdvertisementPublisherStarted";
const std::string kStartAp = "ApShare.cpp:326][osko::ApShare::start";
// Failures of every cause carry this tag, a timeout as well as a profile that cannot be saved, and
// so does the closing "Failed to open AP!". Only a failure for lack of time may lead to a finding.
const std::string kApFailed = "ApShare.cpp:350][osko::ApShare::start";
// As the last stamped line of a log, it sets how long the service was there to see a daemon come
// up, which is the figure given in the "daemon never up" findings.
const std::string kStop = "harboService.cpp:402][osko::harboService::OnStop";
const std::string kGroupStarted = R"(waitForAdvertisementPublisherStarted, data is: {"data":{"state":"Started"},)"
                                  R"("eventType":"WfdAdvertisementPublisherStatusCallBack"} )";

// The kept log's line saying when the road failed, seconds after noon UTC.
std::string failed(long long after) { return guest::kRoadFailedAt + std::to_string((kNoon + after) * 1000) + "\n"; }

// The service in a zone an hour east of UTC (13:00 there is noon UTC) asking for its Wi-Fi Direct
// group, which is not up within its 5 s; the road fails just after, and the log ends 20 s after
// the request. Its standard error repeats the lines without stamps.
const std::string kGroupRanOut =
    std::string(guest::kServiceLogClock) + "+0100\n" + failed(6) +
    service("13:00:00.000", "NetworkShareOpener.cpp:68][osko::NetworkShareOpener::openWifiDirect",
            "wifi direct haven't opened, open now") +
    service("13:00:00.100", kStartGroup, "start wifi direct ...") +
    service("13:00:00.300", kStartGroup, "start waitForAdvertisementPublisherStarted ...") +
    service("13:00:05.400", kGroupWait, "wifi direct not started within 5000 ms") +
    service("13:00:05.401", "NetworkShareOpener.cpp:70][osko::NetworkShareOpener::openWifiDirect",
            "wifi direct start failed!") +
    service("13:00:20.100", kStop, "OnStop end ...") +
    "\n---- standard error\n[4321][4325][ConntctionModule][" + kGroupWait +
    "]:wifi direct not started within 5000 ms\n";

// The same request and its wait running out in UTC (no zone line), for logs that go on from there.
const std::string kGroupWaitRanOutAtNoon =
    service("12:00:00.100", kStartGroup, "start wifi direct ...") +
    service("12:00:05.400", kGroupWait, "wifi direct not started within 5000 ms");

// The leading space belongs to the logged message, but the finding quotes the message without it.
const std::string kHotspotTimedOut =
    " hresult_error as: Failed to get the Ap's ssid and password,error code is:-2147023436 and error message is: "
    "the hotspot did not come up in time";
// This timeout has another error code and wording than kHotspotTimedOut, yet must count as a wait
// that ran out. It also names hs-wlan0, the interface whose access point counts, so that one
// coming up on wlan0 does not.
const std::string kOwnAccessPointTimedOut =
    " hresult_error as: Failed to get the Ap's ssid and password,error code is:-2147024846 and error message is: "
    "the hotspot cannot run beside the Wi-Fi connection of wlan0: NetworkManager does not manage the interface "
    "hs-wlan0 added for it, and wpa_supplicant cannot run it there: the access point on hs-wlan0 did not start: "
    "not in time";

// The cases fill this by position, and the three logs are all strings, so swapping two of them
// would still compile.
struct Case {
    const char* name;
    std::string serviceLog, wpaLog, nmLog;
    // The whole text expected, or empty when the logs give no reason to blame a daemon; the guest
    // suite prints nothing for an empty finding.
    std::string finding;
};

// The cases also fix which wait is reported when several ran out: the latest that ended before the
// road failed and was not followed by a new request for the same thing. With the failure at 40 s,
// the hotspot's wait that ended at 36.2 s wins over the group's at 5.4 s, but a new hotspot
// request at 37 s hands the finding back to the group. A log without a failure line can still
// yield a finding.
TEST(GuestSummary, AFailedRoadSaysWhenItsDaemonCameUpAfterTheServicesWaitRanOut) {
    // Times in a finding are counted from the request and rounded to tenths. In the first case
    // 13:00:00.100 at +0100 is 0.1 s after noon UTC, so the wait ending at 5.4 s took 5.3 s and
    // the access point at 7.512345 s came after 7.4 s. In the second it comes at 21 s, past the
    // log's end at 20.1 s, and so counts as never up.
    const Case cases[] = {
        {"the group's access point comes up after the wait (another road's before the request does not count)",
         kGroupRanOut,
         wpa(-10, "wlan0: AP-ENABLED ") + wpa(0.05, "wfd-wlan0: interface state UNINITIALIZED->ENABLED") +
             wpa(7.512345, "wfd-wlan0: AP-ENABLED ") + wpa(7.6, "wfd-wlan0: AP-DISABLED "),
         "",
         "late daemon: the Wi-Fi Direct group: the service's wait ran out 5.3 s after its request (\"wifi direct not "
         "started within 5000 ms\"); wpa_supplicant brought it up on wfd-wlan0 7.4 s after the request (AP-ENABLED), "
         "after the service had given up"},
        {"the group never comes up while the service runs",
         kGroupRanOut,
         wpa(0.05, "wfd-wlan0: interface state UNINITIALIZED->ENABLED") + wpa(21, "wfd-wlan0: AP-ENABLED "),
         "",
         "daemon never up: the Wi-Fi Direct group: the service's wait ran out 5.3 s after its request (\"wifi direct "
         "not started within 5000 ms\"); wpa_supplicant had not brought it up 20.0 s after the request, when the "
         "service's log ends"},
        {"NetworkManager activates the service's hotspot after the wait (in UTC: no zone line)",
         service("12:00:00.000", kStartAp, " Start Ap, ssid name is osko_4821") +
             service("12:00:30.200", kApFailed, kHotspotTimedOut) +
             service("12:00:30.201", kApFailed, " Failed to open AP!") +
             service("12:00:45.000", kStop, "OnStop end ..."),
         "",
         nm(0.4, "device (wlan0): Activation: starting connection 'harbo hotspot' "
                 "(6cd33f5c-1d33-4099-bcde-8fded653e1b5)") +
             nm(10, "device (inet0): Activation: successful, device activated.") +
             nm(34.68, "device (wlan0): Activation: successful, device activated."),
         "late daemon: NetworkManager's hotspot: the service's wait ran out 30.2 s after its request (\"hresult_error "
         "as: Failed to get the Ap's ssid and password,error code is:-2147023436 and error message is: the hotspot did "
         "not come up in time\"); NetworkManager brought it up on wlan0 34.7 s after the request (device activated), "
         "after the service had given up"},
        {"the access point the service runs itself is up on the interface it named within the wait, unseen by it",
         service("12:00:00.000", kStartAp, " Start Ap, ssid name is osko_4821") +
             service("12:00:09.800", kApFailed, kOwnAccessPointTimedOut),
         wpa(4, "wlan0: AP-ENABLED ") + wpa(9.7, "hs-wlan0: AP-ENABLED "),
         "",
         "daemon in time: the hotspot's own access point: the service's wait ran out 9.8 s after its request (\"" +
             kOwnAccessPointTimedOut.substr(1) +
             "\"); wpa_supplicant brought it up on hs-wlan0 9.7 s after the request (AP-ENABLED), within the service's "
             "wait"},
        {"the group came in time and the road failed later, the hotspot for a reason other than time",
         service("12:00:00.100", kStartGroup, "start wifi direct ...") +
             service("12:00:00.300", kStartGroup, "start waitForAdvertisementPublisherStarted ...") +
             service("12:00:02.300", kGroupWait, kGroupStarted) +
             service("12:00:40.000", kStartAp, " Start Ap, ssid name is osko_4821") +
             service("12:00:40.500", kApFailed,
                     " hresult_error as: Failed to get the Ap's ssid and password,error code is:-2147418113 and error "
                     "message is: the hotspot profile cannot be saved: NotSupported") +
             service("12:00:40.501", kApFailed, " Failed to open AP!"),
         wpa(2, "wfd-wlan0: AP-ENABLED "),
         nm(40.2, "device (wlan0): Activation: starting connection 'harbo hotspot' (6cd33f5c)"),
         ""},
        {"the service asked for the group again after its wait ran out and had it before the road failed for "
         "another reason",
         failed(30) + kGroupWaitRanOutAtNoon +
             service("12:00:06.000", kStartGroup, "start wifi direct ...") +
             service("12:00:08.000", kGroupWait, kGroupStarted) + service("12:00:40.000", kStop, "OnStop end ..."),
         wpa(7, "wfd-wlan0: AP-ENABLED "),
         "",
         ""},
        {"the group's wait ran out only after the road had failed",
         failed(3) + kGroupWaitRanOutAtNoon + service("12:00:20.000", kStop, "OnStop end ..."),
         "",
         "",
         ""},
        {"the group's wait ran out and the service turned to the hotspot, whose wait ran out last before the "
         "failure",
         failed(40) + kGroupWaitRanOutAtNoon +
             service("12:00:06.000", kStartAp, " Start Ap, ssid name is osko_4821") +
             service("12:00:36.200", kApFailed, kHotspotTimedOut) + service("12:00:50.000", kStop, "OnStop end ..."),
         "",
         nm(6.4, "device (wlan0): Activation: starting connection 'harbo hotspot' (6cd33f5c)"),
         "daemon never up: NetworkManager's hotspot: the service's wait ran out 30.2 s after its request "
         "(\"hresult_error as: Failed to get the Ap's ssid and password,error code is:-2147023436 and error message "
         "is: the hotspot did not come up in time\"); NetworkManager had not brought it up 44.0 s after the request, "
         "when the service's log ends"},
        {"the group's wait ran out and was never asked for again; the hotspot's ran out later and was asked for "
         "again before the failure: the group's is the finding",
         failed(40) + kGroupWaitRanOutAtNoon +
             service("12:00:06.000", kStartAp, " Start Ap, ssid name is osko_4821") +
             service("12:00:36.200", kApFailed, kHotspotTimedOut) +
             service("12:00:37.000", kStartAp, " Start Ap, ssid name is osko_4821") +
             service("12:00:50.000", kStop, "OnStop end ..."),
         wpa(9, "wfd-wlan0: AP-ENABLED "),
         nm(6.4, "device (wlan0): Activation: starting connection 'harbo hotspot' (6cd33f5c)"),
         "late daemon: the Wi-Fi Direct group: the service's wait ran out 5.3 s after its request (\"wifi direct not "
         "started within 5000 ms\"); wpa_supplicant brought it up on wfd-wlan0 8.9 s after the request (AP-ENABLED), "
         "after the service had given up"},
        {"only a group the PC owns, on the service's own interfaces, is its group: not another interface's access "
         "point, nor a group the PC joined as a client",
         kGroupRanOut,
         wpa(6, "wlan0: AP-ENABLED ") +
             wpa(6.5, "p2p-dev-wlan0: P2P-GROUP-STARTED p2p-wlan0-0 client ssid=\"DIRECT-x7\" freq=2412 "
                      "go_dev_addr=02:48:42:00:00:77") +
             wpa(8.3, "p2p-dev-wlan0: P2P-GROUP-STARTED p2p-wlan0-1 GO ssid=\"DIRECT-k3\" freq=2437 "
                      "passphrase=\"demo4821\" go_dev_addr=02:48:42:00:00:31"),
         "",
         "late daemon: the Wi-Fi Direct group: the service's wait ran out 5.3 s after its request (\"wifi direct not "
         "started within 5000 ms\"); wpa_supplicant brought it up on p2p-wlan0-1 8.2 s after the request "
         "(P2P-GROUP-STARTED), after the service had given up"},
    };
    for (const auto& c : cases) {
        // The text is compared whole, so a change to the finding's wording or rounding must be
        // made in the cases too. EXPECT_EQ lets the remaining cases run after a mismatch, and the
        // name tells which one it was.
        EXPECT_EQ(guest::lateDaemonFinding(c.serviceLog, c.wpaLog, c.nmLog), c.finding) << c.name;
    }
}

}  // namespace
