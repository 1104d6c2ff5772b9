/*
 * Carries out the PC's requests to the connection center when bus events arrive. A posted event
 * passes through the queue to eventNotify, which applies the repeat rule and offers it to the
 * report, list and unbind handlers; each picks by name and first has getTarnboxInfo make sure a
 * device id is stored. Reports and unbinds run on the event thread, list fetches on a task thread
 * made on demand. Both threads share the cancel group, and mutex_ is not held during a request.
 */
#include "EventNotify/HttpEventSubscriber.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "ConnectCenter/GatewayServer.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "NetworkInteraction.h"
#include "Utils/CustomTask.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace {

constexpr const char* kDefaultVersion = "3.3.1.0";
constexpr int kPcType = 3;

// The two lists differ in one name: "DeviceInfoReport" leads only to a report, "DeviceListUpdate"
// only to a list fetch. A name in neither, such as "WifiCloseEvent", causes no request.
constexpr std::array<std::string_view, 7> kReportEvents{"WifiOpenEvent",      "BluetoothOpenEvent", "LogOnEvent",
                                                        "TarnboxEvent",       "NetworkChangeEvent", "AccountChangeEvent",
                                                        "DeviceInfoReport"};
constexpr std::array<std::string_view, 7> kListEvents{"WifiOpenEvent",      "BluetoothOpenEvent", "LogOnEvent",
                                                      "TarnboxEvent",       "NetworkChangeEvent", "AccountChangeEvent",
                                                      "DeviceListUpdate"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& names, const std::string& event) {
    return std::find(names.begin(), names.end(), event) != names.end();
}


}  // namespace

// A stored device id ends the search at once, so the suite is asked and the file read only until
// an id has been found. Nothing is kept from a failed search, and the next call starts over.
bool getTarnboxInfo() {
    const auto content = DatabaseContent::getInstance();
    const DatabaseContent::Record account = content->snapshot();
    std::string deviceId = account.deviceId;
    std::string version = account.clientVersion;
    if (!deviceId.empty()) return true;

    nlohmann::json data;
    if (osko::NetworkInteraction::getPcDeviceInfo(data) && data.is_object()) {
        if (const auto v = data.find("version"); v != data.end() && v->is_string()) {
            version = v->get<std::string>();
            OSKO_LOG_TAGGED(writeLog, "getTarnboxInfo", 2, " Version = %s", version.c_str());
        }
        if (const auto d = data.find("deviceId"); d != data.end() && d->is_string()) {
            deviceId = d->get<std::string>();
            OSKO_LOG_TAGGED(writeLog, "getTarnboxInfo", 2, " DeviceID = %s.", deviceId.c_str());
        }
    }
    // The file is not searched for a version, so the default is settled before it is read; a
    // version already in the record stays when the suite gives none.
    if (version.empty()) version = kDefaultVersion;
    if (deviceId.empty()) {
        std::string roaming;
        std::string text;
        std::optional<std::filesystem::path> config;
        // The conditions run left to right: the folder must be known before the path is built, and
        // config must hold a path before it is dereferenced for reading.
        if (osko::Utils::SHGetSpecialFolderPathWrapper(roaming, platform::folderid::kAppData, false) && !roaming.empty() &&
            (config = osko::Utils::suiteFile(roaming, std::filesystem::path("tarnbox") / "config.json")) &&
            osko::Utils::fileRead(*config, text, osko::Utils::kUserFileMaxBytes)) {
            const nlohmann::json config = platform::outsidejson::parseOrDiscard(text);
            if (config.is_discarded()) {
                OSKO_LOG(2, " json parse_error\n");
            } else {
                const auto id = config.is_object() ? config.find("newDeviceId") : config.end();
                if (config.is_object() && id != config.end() && id->is_string()) {
                    deviceId = id->get<std::string>();
                } else {
                    OSKO_LOG(2, " json::exception \n");
                }
            }
        }
    }
    if (deviceId.empty()) {
        OSKO_LOG_TAGGED(writeLog, "getTarnboxInfo", 2, " Device ID retrieval failed.");
        return false;
    }
    content->modify([&](DatabaseContent::Record& r) {
        r.deviceId = deviceId;
        r.clientVersion = version;
    });
    return true;
}

HttpEventSubscriber::HttpEventSubscriber()
    : thread_(
          [this](const std::string& e) {
              httpexchange::Scope scope(requests_);
              eventNotify(e);
          },
          SubscriberThread::kDefaultMaxQueued, SubscriberThread::Repeats::Merge) {}

HttpEventSubscriber::~HttpEventSubscriber() { stop(); }

// The order matters. Cancelling first keeps the join from waiting out a request; joining next
// means no queued event can make another listTask_ after the swap. A second call, as from the
// destructor after an explicit stop, finds the thread joined and a null task.
void HttpEventSubscriber::stop() {
    requests_.cancel();
    thread_.stop();
    std::unique_ptr<CustomTask> task;
    {
        std::lock_guard lock(mutex_);
        task.swap(listTask_);
    }
    // Joined outside the lock: a fetch under way finishes first.
    task.reset();
}

void HttpEventSubscriber::notify(const std::string& event) {
    if (!thread_.post(event)) OSKO_LOG(2, " HttpEventSubscriber dropped %s (queue full or stopped)", event.c_str());
}

void HttpEventSubscriber::setIsNotify(bool busy) {
    busy_.store(busy);
    OSKO_LOG(2, " HttpEventSubscriber setIsNotify %d\n", busy ? 1 : 0);
}

// The gap counts from the last event let through, whatever its name, and a dropped one does not
// renew it. With the last at 10000 ms, a "TarnboxEvent" at 12500 is dropped and one at 13000 runs,
// as 3000 < 3000 is false. mutex_ is released before the handlers, which lock it themselves and
// would otherwise deadlock.
bool HttpEventSubscriber::eventNotify(const std::string& event) {
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = platform::steadyNowMs();
        if (lastHandledMs_ && now - *lastHandledMs_ < kRepeatGapMs &&
            (event == "TarnboxEvent" || event == "DeviceListUpdate")) {
            OSKO_LOG(2, " %s within %lld ms of the last event, dropped", event.c_str(),
                     static_cast<long long>(kRepeatGapMs));
            return false;
        }
        lastHandledMs_ = platform::steadyNowMs();
    }
    setIsNotify(true);
    farawayDeviceReportHandle(event);
    farawayDeviceListUpdateHandle(event);
    farawayDeviceUnbindHandle(event);
    setIsNotify(false);
    return true;
}

// Reports are compared by this whole record, so a change in any field, such as a new computer name
// or a flipped switch, counts as news. The doubled braces make nested objects; a single pair like
// {"businessId", businessId} would become a two-element array.
nlohmann::json HttpEventSubscriber::buildPcRecord(const DatabaseContent::Record& account) {
    std::string masked;
    std::string businessId;
    osko::Utils::getDeviceId(businessId);
    std::string company;
    std::string model;
    osko::Utils::getDeviceCompanyAndModel(company, model);
    int channel = 0;
    nlohmann::json record = {
        {"userId", account.openId},
        {"deviceId", account.deviceId},
        {"type", kPcType},
        {"name", osko::Utils::getComputerName(masked)},
        {"bluetooth", osko::Utils::getRfcommAddressText()},
        {"bizInfo", {{"office_suite", {{"businessId", businessId}}}}},
        {"company", company},
        {"model", model},
        {"btSwitch", osko::Utils::supportBLE() && osko::Utils::getWindowsVersion() && osko::Utils::enableBLE() ? 1 : 0},
        {"wifiSwitch", osko::Utils::enableWifi(channel) ? 1 : 0},
        {"pushInfo", {{"clientId", account.clientId}}},
        {"cloudConnectionSupported", true},
        {"ext", {{"pc_tarnbox_version", account.clientVersion}}},
    };
    nlohmann::json inets = nlohmann::json::array();
    for (const auto& n : osko::Utils::listAdapterNetworks()) {
        inets.push_back({{"inet", n.address}, {"localInet", n.address}, {"netmark", n.mask}, {"ssid", n.connection}});
    }
    // Without an adapter the key is left out instead of being sent as an empty list. Losing the
    // last network therefore still changes the record and gets reported.
    if (!inets.empty()) record["inets"] = std::move(inets);
    return record;
}

void HttpEventSubscriber::farawayDeviceReportHandle(const std::string& event) {
    if (!isOneOf(kReportEvents, event)) return;
    if (!getTarnboxInfo()) {
        OSKO_LOG(2, "deviceId is empty, /device/report request failed!");
        return;
    }
    const nlohmann::json record = buildPcRecord(DatabaseContent::getInstance()->snapshot());
    {
        std::lock_guard lock(mutex_);
        // The two exempt events send even an unchanged record; for the others an equal one ends
        // here. A "NetworkChangeEvent" right after a "WifiOpenEvent" thus costs no request when
        // the record stayed the same. Before the first report lastSent_ is null, which equals no
        // record.
        if (event != "AccountChangeEvent" && event != "DeviceInfoReport" && record == lastSent_) {
            OSKO_LOG_TAGGED(writeLog, "farawayDeviceReportHandle", 2, "No data change, stop reporting, eventName=%s",
                            event.c_str());
            OSKO_LOG_TAGGED(writeLog, "farawayDeviceReportHandle", 2, "Leave farawayDeviceReportHandle");
            return;
        }
        lastSent_ = record;
    }
    if (!GatewayServer::getInstance()->deviceReport(record)) {
        // The next event of any report kind sends the record again.
        std::lock_guard lock(mutex_);
        // An empty object cannot equal a built record, which always has its fixed keys.
        lastSent_ = nlohmann::json::object();
    }
    OSKO_LOG_TAGGED(writeLog, "farawayDeviceReportHandle", 2, "Leave farawayDeviceReportHandle");
}

void HttpEventSubscriber::farawayDeviceListUpdateHandle(const std::string& event) {
    if (!isOneOf(kListEvents, event)) return;
    if (!getTarnboxInfo()) {
        OSKO_LOG(2, "deviceId is empty, /device/list request failed!");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Creation and post share one lock, so stop cannot take the task away in between. The task
        // opens a scope of its own because it runs outside the event thread.
        if (!listTask_) {
            listTask_ = std::make_unique<CustomTask>(kListFetchGapMs, [this] {
                httpexchange::Scope scope(requests_);
                fetchDeviceList();
            });
        }
        listTask_->post();
    }
    OSKO_LOG(2, "Leave farawayDeviceListUpdateHandle");
}

void HttpEventSubscriber::fetchDeviceList() {
    const std::int64_t start = platform::steadyNowMs();
    const std::string openIdBefore = DatabaseContent::getInstance()->snapshot().openId;
    nlohmann::json reply;
    if (!GatewayServer::getInstance()->deviceList(reply)) {
        OSKO_LOG(2, " /device/list request failed!");
        return;
    }
    const int durationMs = static_cast<int>(std::clamp<std::int64_t>(platform::steadyNowMs() - start, 0, INT32_MAX));
    // A list fetched for an account that signed out (or changed) meanwhile is not merged: the
    // sign-out has emptied the map and must not see it filled again.
    if (DatabaseContent::getInstance()->snapshot().openId != openIdBefore) {
        OSKO_LOG(2, " /device/list reply came after an account change, dropped");
        return;
    }
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    manager->sendDeviceListBuryPoint(reply, durationMs);
    manager->updateFarawayDevices(reply);
    manager->submitAllPreThreadPoolTasks();
    ReportDevicesV2::getInstance()->update();
}

// Takes the device id from the stored record, which getTarnboxInfo has just made sure of. No
// result is looked at, so a failed unbind is not repeated here.
void HttpEventSubscriber::farawayDeviceUnbindHandle(const std::string& event) {
    if (event != "AccountChangeEvent") return;
    if (!getTarnboxInfo()) {
        OSKO_LOG(2, "deviceId is empty, /device/unbind request failed!");
        return;
    }
    // Let through by the request hook only after a sign-out, with the last credentials.
    GatewayServer::getInstance()->deviceUnbind(DatabaseContent::getInstance()->snapshot().deviceId);
    OSKO_LOG_TAGGED(writeLog, "farawayDeviceReportHandle", 2, "Leave farawayDeviceUnbindHandle");
}
