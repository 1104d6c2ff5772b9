#include "UsbAllowedWindow.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "ApplicationFrontend.h"
#include "ApplicationRuningMonitor.h"
#include "ConsentPrompts.h"
#include "Constants.h"
#include "EventManager.h"
#include "EventTracking.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"
#include "platform/processes.h"
#include "platform/utf.h"

namespace {

// Arguments of the suite's prompt program after the mode and the title: the program's fixed
// number, no phone id, not the same account.
constexpr const char* kPromptCode = "386525";
constexpr const char* kTipsTitle = "osko";
// How long a closed window may take to end before the next one starts.
constexpr std::chrono::seconds kCloseWait{5};

const std::filesystem::path kRecordFile = std::filesystem::path("tarnbox") / "usbDeviceConfig.json";

std::string typeOrPhone(const std::string& type) { return type.empty() ? StepResultWords::PHONE : type; }

bool suiteRunning() {
    int pid = 0;
    return osko::ApplicationRuningMonitor::isAppRunning("tarnbox.exe", pid);
}

}  // namespace

UsbAllowedWindow::UsbAllowedWindow() : own_(std::make_unique<GeneralEvent>(kEventName)) {}

std::shared_ptr<GeneralEvent> UsbAllowedWindow::event() {
    auto& manager = EventManager::getInstance();
    if (auto registered = manager.getEvent(kEventName)) return registered;
    // Its registration went (an event of the name was made and dropped elsewhere): made again. The
    // old one goes first, as dropping an event ends whichever registration its name has.
    own_.reset();
    own_ = std::make_unique<GeneralEvent>(kEventName);
    return manager.getEvent(kEventName);
}

std::string UsbAllowedWindow::answerText() {
    const auto e = event();
    return e ? e->getStrData() : std::string();
}

UsbAllowedWindow& usbAllowedWindow() {
    static UsbAllowedWindow window;
    return window;
}

std::string UsbAllowedWindow::getTarnboxLinkGlancePath() {
    std::string program, folder;
    if (!osko::Utils::getTarnboxInstallPath(program, folder)) return std::string();
    return folder + "/LinkGlance/LinkGlance.exe";
}

void UsbAllowedWindow::setTimings(Timings timings) {
    std::lock_guard lock(stateMutex_);
    timings_ = timings;
}

bool UsbAllowedWindow::waiting() const {
    std::lock_guard lock(stateMutex_);
    return waiting_;
}

void UsbAllowedWindow::answer(bool agree) {
    // The flag before the text: the prompt reads the flag once it sees a text.
    agreed.exchange(agree);
    {
        std::lock_guard lock(stateMutex_);
        // event() registers the prompt's event again when another event of its name ended the
        // registration: the answer must reach the text the prompt polls.
        if (const auto e = event()) e->setStrData(agree ? "UsbAgree" : "UsbRefuse");
    }
    changed_.notify_all();
}

bool UsbAllowedWindow::close(const std::string* onlyDevice) {
    std::shared_ptr<platform::IChildProcess> process;
    {
        std::lock_guard lock(stateMutex_);
        if (onlyDevice && processDevice_ != *onlyDevice) return false;
        // A consent prompt waiting now ends as refused, whatever its flag says.
        if (const auto e = event()) e->setStrData("UsbRefuse");
        closedPrompt_ = prompt_;
        process = std::move(process_);
        process_.reset();
        processDevice_.clear();
    }
    changed_.notify_all();
    if (process) {
        process->terminate(0);
        // The next start waits for its end (finishClosing), not this caller: a phone's removal is
        // told on the device-notification thread, which must not be held up.
        std::lock_guard lock(stateMutex_);
        ending_.push_back(std::move(process));
    }
    return true;
}

void UsbAllowedWindow::finishClosing() {
    std::vector<std::shared_ptr<platform::IChildProcess>> ending;
    {
        std::lock_guard lock(stateMutex_);
        ending.swap(ending_);
    }
    // Gone before anything else starts, so a late answer of a closed window cannot count for the next.
    for (const auto& process : ending) process->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait));
}

int UsbAllowedWindow::killUsbAllowWindow() {
    OSKO_LOG(2, "Kill usb allowed window! ");
    close(nullptr);
    return 0;
}

void UsbAllowedWindow::killUsbAllowWindowOf(const std::string& deviceId) {
    if (close(&deviceId)) OSKO_LOG(2, "Kill usb allowed window! ");
}

bool UsbAllowedWindow::usbStartProcessAsCurrentUser(const std::string& commandLine, const std::string& program,
                                                    bool wait, std::uint32_t& exitCode, const std::string& deviceId) {
    std::lock_guard starts(mutex_);
    killUsbAllowWindow();
    finishClosing();
    auto process = osko::Utils::startUserProgram(platform::utf::utf8ToUtf16Lossy(commandLine), program);
    if (!process) return false;  // logged by the starter
    {
        std::lock_guard lock(stateMutex_);
        process_ = process;
        processDevice_ = deviceId;
    }
    if (wait) {
        const auto code = process->wait(osko::Utils::kUserProgramWait);
        exitCode = code.value_or(platform::kStillActive);
    }
    return true;
}

int UsbAllowedWindow::startUsbAllowedWindow(int mode, const std::string& model, const std::string& type,
                                            const std::string& deviceId, const std::atomic<bool>* cancelled) {
    const std::string program = getTarnboxLinkGlancePath();
    const std::string arguments = std::string(" ") + kPromptCode + " \"\" 0 " + typeOrPhone(type);
    const std::string line = program + " " + std::to_string(mode) + " " + osko::frontend::quotedArgument(model) + arguments;
    // The model is part of what the phone's verify value is made from: it is not logged.
    OSKO_LOG(2, "cmd is %s", (program + " " + std::to_string(mode) + " \"****\"" + arguments).c_str());

    std::uint64_t prompt = 0;
    Timings timings;
    // The user's answer is taken from just before the prompt starts until the wait ends.
    std::optional<OpenConsentPrompt> open;
    {
        std::lock_guard starts(mutex_);
        killUsbAllowWindow();
        finishClosing();
        // The answer is made ready before the program starts: one that comes at once is kept.
        {
            std::lock_guard lock(stateMutex_);
            agreed.exchange(false);
            if (const auto e = event()) {
                e->setStrData("");
                e->resetEnable();
            }
            prompt = ++prompt_;
            open.emplace(ConsentKind::Usb);
            timings = timings_;
            // The phone's own from now on: its removal during the start closes it.
            processDevice_ = deviceId;
        }
        auto process = osko::Utils::startUserProgram(platform::utf::utf8ToUtf16Lossy(line), program);
        if (!process) return -1;
        std::lock_guard lock(stateMutex_);
        // Closed while it started (its phone left): it is ended at once.
        if (closedPrompt_ == prompt) {
            process->terminate(0);
            ending_.push_back(std::move(process));
            return -1;
        }
        process_ = std::move(process);
        waiting_ = true;
    }

    bool suiteEnded = false;
    {
        std::unique_lock lock(stateMutex_);
        for (int poll = 0; poll < timings.polls; ++poll) {
            if (closedPrompt_ == prompt || !answerText().empty()) break;
            changed_.wait_for(lock, timings.poll, [&] {
                return closedPrompt_ == prompt || !answerText().empty() || (cancelled && cancelled->load());
            });
            if (closedPrompt_ == prompt || !answerText().empty()) break;
            if (cancelled && cancelled->load()) break;
            lock.unlock();
            suiteEnded = !suiteRunning();
            lock.lock();
            if (suiteEnded) break;
        }
        waiting_ = false;
    }
    open.reset();
    if (suiteEnded) {
        OSKO_LOG(2, "tarnbox is exit, usb allowed window need to kill now! ");
        killUsbAllowWindow();
        return -1;
    }
    bool closed = false;
    {
        std::lock_guard lock(stateMutex_);
        closed = closedPrompt_ == prompt;
    }
    const bool cancel = cancelled && cancelled->load();
    // Cancelled (its phone left, the service stops) before anything closed it: it goes now.
    if (cancel && !closed) close(&deviceId);
    if (!closed && !cancel && agreed.load()) {
        OSKO_LOG(2, "you have agree the allowed window! ");
        return 0;
    }
    OSKO_LOG(2, "you have refuse the allowed window! ");
    return -1;
}

int UsbAllowedWindow::startTipsWindow(int mode, const std::string& type, const std::string& deviceId) {
    const std::string program = getTarnboxLinkGlancePath();
    const std::string line = program + " " + std::to_string(mode) + " " + kTipsTitle + " " + kPromptCode + " \"\" 0 " +
                             typeOrPhone(type);
    OSKO_LOG(2, "cmd is %s", line.c_str());
    std::uint32_t exitCode = 0;
    return usbStartProcessAsCurrentUser(line, program, false, exitCode, deviceId) ? 0 : -1;
}

// ---- the toast ----

namespace {

std::mutex& recordFileMutex() {
    static std::mutex m;
    return m;
}

std::string localDate(std::chrono::system_clock::time_point now) {
    const std::tm tm = platform::toLocalTime(now);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}


}  // namespace

std::optional<std::string> updatedUsbDeviceRecords(const std::optional<std::string>& current, const std::string& deviceId,
                                                   const std::string& today) {
    using Json = nlohmann::ordered_json;
    const Json record = {{"deviceId", deviceId}, {"updateTime", today}};
    Json records = Json::array();
    if (current) {
        Json parsed = platform::outsidejson::parseOrDiscard<Json>(*current);
        if (parsed.is_discarded()) OSKO_LOG(2, "json parse_error");
        // Only a list with records counts; anything else is written anew.
        if (parsed.is_array() && !parsed.empty()) records = std::move(parsed);
    }
    bool found = false;
    for (auto& r : records) {
        const auto id = r.is_object() ? r.find("deviceId") : r.end();
        if (!r.is_object() || id == r.end() || !id->is_string() || id->get_ref<const std::string&>() != deviceId) continue;
        const auto time = r.find("updateTime");
        if (time != r.end() && time->is_string() && time->get_ref<const std::string&>() == today) return std::nullopt;
        r["updateTime"] = today;
        found = true;
        break;
    }
    if (!found) records.push_back(record);
    return records.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void readUsbDeviceConfigAndLaunchToast(const std::string& deviceId, const std::string& type) {
    const auto now = platform::current().clock.wallNow();
    const std::string today = localDate(now);
    std::string appData;
    osko::Utils::SHGetSpecialFolderPathWrapper(appData, platform::folderid::kAppData, false);
    // What the service makes in the user's folder is given to the folder's owner: only a folder that
    // none but root, the service's account and the console user can change, on its way or itself.
    if (!appData.empty()) {
        std::string why;
        if (const auto real = platform::folderOnlyFor(appData, osko::Utils::suiteAccounts(), &why)) {
            appData = real->string();
        } else {
            OSKO_LOG(3, "the user's folder %s is not used: %s", appData.c_str(), why.c_str());
            appData.clear();
        }
    }
    {
        std::lock_guard turn(recordFileMutex());
        std::optional<std::string> current;
        std::string text;
        int error = ENOENT;
        if (!appData.empty() &&
            osko::Utils::fileReadBelow(appData, kRecordFile, osko::Utils::kUserFileMaxBytes, text, &error)) {
            OSKO_LOG(2, "usbPhone.json data is: %s", text.c_str());
            current = std::move(text);
        } else {
            OSKO_LOG(2, "UsbDeviceConfig file read failed!");
            // Only a file that is not there is made anew: one that cannot be read now (a link, a
            // folder, an I/O error) keeps the records it holds, and this phone gets no toast.
            if (error != ENOENT) return;
        }
        const auto content = updatedUsbDeviceRecords(current, deviceId, today);
        if (!content) return;  // this phone had its toast today
        if (appData.empty() || !osko::Utils::fileWrite(appData, kRecordFile, *content, true)) {
            OSKO_LOG(2, "UsbDeviceConfig file write failed!");
            return;
        }
    }

    std::string suite, folder;
    osko::Utils::getTarnboxInstallPath(suite, folder);
    const std::string program = folder + "/brimlet.exe";
    const bool pad = type == StepResultWords::PAD;
    const std::string line = program +
                             (pad ? " -t 在电脑轻松管理平板文件 " : " -t 在电脑轻松管理手机文件 ") +
                             (pad ? " -m 使用Tarnbox轻松连接平板，可查看、管理平板文件，便捷传输平板文件到电脑 "
                                  : " -m 使用Tarnbox轻松连接手机，可查看、管理手机文件，便捷传输手机文件到电脑 ") +
                             " -appID com.osko.tarnbox" + " -md 5";
    std::uint32_t exitCode = 0;
    if (!osko::Utils::StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, program)) {
        OSKO_LOG(2, "Launch tarnbox toast failed!");
        return;
    }
    OSKO_LOG(2, "Launch tarnbox toast success!");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string event = nlohmann::ordered_json{{"createTime", static_cast<std::int64_t>(ms)},
                                                     {"eventID", BuryPointIds::USB_FAST_CONNECT_TOAST},
                                                     {"isDayReport", 0},
                                                     {"pType", 0},
                                                     {"value", {{"finish", 1}}}}
                                  .dump();
    OSKO_LOG(2, "sendBuryPoint buryPointStr is: %s", event.c_str());
    if (EventTracking().Send(event)) OSKO_LOG(2, "sendBuryPoint success");
}
