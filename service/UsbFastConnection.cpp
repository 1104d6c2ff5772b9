#include "UsbFastConnection.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>

#include "ApplicationRuningMonitor.h"
#include "Constants.h"
#include "NetworkInteraction.h"
#include "Sqlite3/Sqlite3Query.h"
#include "UsbAllowedWindow.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "Worker.h"
#include "platform/Platform.h"
#include "platform/mtp_dataset.h"
#include "platform/utf.h"

// Every line here is an attempt's, and an attempt comes only from a phone plugged in or from a
// user's command ("UsbAgree" answers its prompt, "usbFastConnect"), never from the idle service's
// chores: its lines are written each time (OSKO_LOG_EACH_TIME), not held back as repeats, so that
// a look at the log right after the user's command finds what came of it ("usb fast connect
// success") rather than a count written a minute later.

namespace {

using platform::mtp::DatasetReader;

// One attempt and what may cancel it.
struct Attempt {
    std::string deviceId;
    osko::Worker* worker = nullptr;
    bool showPrompt = false;
    std::atomic<bool> cancelled{false};
    // Its prompt ended without the user's agreement (refused, timed out, closed).
    bool notAgreed = false;
};

// The process's attempts: the queue, the one under way, the phones that offer the fast
// connection, and the thread that runs the queue. One lock guards them all, so a phone's removal
// and its attempt's record of it are never out of order.
class Attempts {
public:
    // At the process's end the prompt object may be gone already: only cancel and join.
    ~Attempts() { stop(false); }

    bool start(const std::string& deviceId, osko::Worker* worker, bool showPrompt) {
        std::thread finished;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                OSKO_LOG_EACH_TIME(2, "usb fast connect attempts are stopped, %s not started", deviceId.c_str());
                return false;
            }
            const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                            [&](const auto& a) { return a->deviceId == deviceId; });
            if (queued || queue_.size() >= UsbFastConnection::kMaxQueued) {
                OSKO_LOG_EACH_TIME(2, "usb fast connect attempt for %s not queued (%s)", deviceId.c_str(),
                                   queued ? "one is queued already" : "too many queued");
                return false;
            }
            auto attempt = std::make_shared<Attempt>();
            attempt->deviceId = deviceId;
            attempt->worker = worker;
            attempt->showPrompt = showPrompt;
            queue_.push_back(std::move(attempt));
            if (running_) return true;
            // The thread that ran the queue before has left its loop (it cleared the flag as its
            // last step under the lock): joined here before a new one starts.
            finished = std::move(thread_);
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
        if (finished.joinable()) finished.join();
        return true;
    }

    void removed(const std::string& deviceId) {
        std::lock_guard lock(mutex_);
        phones_.erase(deviceId);
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const auto& a) { return a->deviceId == deviceId; }),
                     queue_.end());
        if (current_ && current_->deviceId == deviceId) current_->cancelled = true;
    }

    // Records the attempt's phone unless it was removed meanwhile.
    bool record(const Attempt& attempt) {
        std::lock_guard lock(mutex_);
        if (attempt.cancelled) return false;
        phones_[attempt.deviceId] = true;
        return true;
    }

    void stop(bool closePrompt = true) {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            queue_.clear();
            // Only a running watcher keeps the list of phones current (its start counts the
            // phones present then as arrived): a stopped one's list would go stale.
            phones_.clear();
            if (current_) current_->cancelled = true;
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            // The attempt under way may wait in its prompt: closing the prompt ends the wait at
            // once (the cancel alone ends it at its next poll). Or it may wait for the phone's
            // answer: the operation is given up, so a phone that does not answer holds nothing up.
            if (closePrompt) usbAllowedWindow().killUsbAllowWindow();
            MtpClassFactory::getMtpCommand()->cancelOperation();
            thread.join();
        }
        std::lock_guard lock(mutex_);
        running_ = false;
    }

    void resume() {
        std::lock_guard lock(mutex_);
        stopped_ = false;
    }

    bool idle() {
        std::lock_guard lock(mutex_);
        return queue_.empty() && !current_;
    }

    std::map<std::string, bool> phones() {
        std::lock_guard lock(mutex_);
        return phones_;
    }

private:
    void run() {
        while (true) {
            std::shared_ptr<Attempt> attempt;
            {
                std::lock_guard lock(mutex_);
                current_.reset();
                if (stopped_ || queue_.empty()) {
                    running_ = false;
                    return;
                }
                attempt = queue_.front();
                queue_.pop_front();
                current_ = attempt;
            }
            runAttempt(*attempt);
            if (attempt->notAgreed) dropQueuedFor(attempt->deviceId);
        }
    }

    // An attempt queued for a phone while its prompt waited was not asked for by the user's answer:
    // the user did not agree to that phone, so nothing queued behind the prompt may reach it.
    void dropQueuedFor(const std::string& deviceId) {
        std::lock_guard lock(mutex_);
        const auto before = queue_.size();
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const auto& a) { return a->deviceId == deviceId; }),
                     queue_.end());
        if (queue_.size() != before) {
            OSKO_LOG_EACH_TIME(2, "usb fast connect attempt for %s dropped: the user did not agree in its prompt",
                               deviceId.c_str());
        }
    }

public:
    static bool runAttempt(Attempt& attempt);

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<Attempt>> queue_;
    std::shared_ptr<Attempt> current_;
    std::map<std::string, bool> phones_;
    bool stopped_ = false;
    bool running_ = false;
    std::thread thread_;
};

Attempts& attempts() {
    static Attempts instance;
    return instance;
}

// Attempts take turns, also those run directly.
std::mutex& turn() {
    static std::mutex m;
    return m;
}

// The phone's device in the MTP library's command object for one attempt, closed at its end so
// the phone's MTP interface is free again for other programs.
class OpenPhone {
public:
    explicit OpenPhone(const std::string& deviceId) : command_(MtpClassFactory::getMtpCommand()) {
        command_->openDevice(deviceId.c_str());  // a failed open shows in the first operation
    }
    ~OpenPhone() { command_->closeDevice(); }
    OpenPhone(const OpenPhone&) = delete;
    OpenPhone& operator=(const OpenPhone&) = delete;
    IMtpCommand* operator->() const { return command_; }

private:
    IMtpCommand* command_;
};

// A short fingerprint of a text that must not be logged: its length in bytes of UTF-8 (the phone
// receives it as an MTP string of UTF-16 units, about twice that) and the first bytes of its digest.
std::string fingerprint(const std::string& text) {
    std::array<std::uint8_t, 4> hash{};
    osko::Utils::sha256Hex(text, hash);
    return std::to_string(text.size()) + " bytes of UTF-8 text, sha256 " + osko::Utils::bytesToHex(hash.data(), hash.size()) +
           "...";
}

bool sameTypeBusy(const std::string& type, int workerType) {
    return (type == StepResultWords::PAD && workerType == 1) || (type == StepResultWords::PHONE && workerType == 0);
}

std::size_t utf16Units(const std::string& text) { return platform::utf::utf8ToUtf16Lossy(text).size(); }

// The text without its last character (a whole UTF-8 sequence).
void dropLastCharacter(std::string& text) {
    if (text.empty()) return;
    std::size_t cut = text.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

bool Attempts::runAttempt(Attempt& attempt) {
    std::lock_guard myTurn(turn());
    const std::string& id = attempt.deviceId;
    OSKO_LOG_EACH_TIME(2, "device id is %s, create a thread, start to open", id.c_str());
    OpenPhone mtp(id);

    const MtpResponsePtr info(mtp->execute(UsbFastConnection::kGetDeviceInfo, nullptr, 0, nullptr, 0));
    if (!info || info->getResponseCode() != UsbFastConnection::kResponseOk) {
        OSKO_LOG_EACH_TIME(2, "get device info failed, response code is %d", info ? info->getResponseCode() : -1);
        return false;
    }
    const MtpDeviceInfoDataset dataset = UsbFastConnection::parseDeviceInfo(info->getData(), info->getDataLength());
    // A dataset cut short is no phone that offers the fast connection, whatever its list held.
    if (!dataset.complete || !dataset.supportsOperation(UsbFastConnection::MtpFastConnectOperation)) {
        OSKO_LOG_EACH_TIME(2, "phone is not support usb fast connect%s",
                           dataset.complete ? "" : " (device info cut short)");
        return false;
    }
    if (!attempts().record(attempt)) {
        OSKO_LOG_EACH_TIME(2, "the phone was removed, usb fast connect ends");
        return false;
    }
    OSKO_LOG_EACH_TIME(2, "phone is support usb fast connect");
    const std::string type = UsbFastConnection::deviceType(dataset.model);

    int pid = 0;
    if (!osko::ApplicationRuningMonitor::isAppRunning("tarnbox.exe", pid)) {
        readUsbDeviceConfigAndLaunchToast(id, type);
        return false;
    }

    std::string busyType, status;
    if (!osko::NetworkInteraction::IsDeviceConnectable2(type, busyType, status)) {
        OSKO_LOG_EACH_TIME(2, "tarnbox is not avalible to connect, devicetype busy!");
        if (busyType == type) return false;
    }
    osko::Worker* worker = attempt.worker;
    if (worker && !worker->m_isCanConnectDevice.load()) {
        OSKO_LOG_EACH_TIME(2, "Ble is not avalible to connect, devicetype busy!");
        if (sameTypeBusy(type, worker->getConnectDeviceType())) return false;
    }

    if (attempt.showPrompt) {
        const int code = usbAllowedWindow().startUsbAllowedWindow(0, dataset.model, type, id, &attempt.cancelled);
        OSKO_LOG_EACH_TIME(2, "startUsbAllowedWindow exitCode is %d", code);
        if (code != 0) {
            OSKO_LOG_EACH_TIME(2, "allowed window is reject, exitCode is %d", code);
            attempt.notAgreed = true;
            return false;
        }
    }

    busyType.clear();
    status.clear();
    bool suiteConnecting = false;
    if (!osko::NetworkInteraction::IsDeviceConnectable2(type, busyType, status)) {
        OSKO_LOG_EACH_TIME(2, "tarnbox is not avalible to connect, devicetype busy!");
        if (busyType == type) return false;
        suiteConnecting = status == "connecting";
    }
    bool tips = suiteConnecting;
    if (worker && !worker->m_isCanConnectDevice.load()) {
        OSKO_LOG_EACH_TIME(2, "Now is not avalible to connect, devicetype busy!");
        if (sameTypeBusy(type, worker->getConnectDeviceType())) return false;
        tips = true;
    }
    if (tips) {
        OSKO_LOG_EACH_TIME(2, "launch tips windows");
        usbAllowedWindow().startTipsWindow(5, type, id);
        return false;
    }
    if (attempt.cancelled) {
        OSKO_LOG_EACH_TIME(2, "the phone was removed, usb fast connect ends");
        return false;
    }

    const std::string pcInfo = UsbFastConnection::getPcInfoStr();
    OSKO_LOG_EACH_TIME(2, "pcInfoStr is: %s", fingerprint(pcInfo).c_str());
    const std::string verify = getVerifyInfo(dataset, pcInfo);
    if (verify.empty()) return false;
    OSKO_LOG_EACH_TIME(2, "VerifyStr is: %s", fingerprint(verify).c_str());
    const std::vector<std::uint8_t> data = UsbFastConnection::mtpStringData(verify);
    const MtpResponsePtr sent(mtp->execute(UsbFastConnection::MtpFastConnectOperation, nullptr, 0, data.data(),
                                           static_cast<int>(data.size())));
    const bool accepted = sent && sent->getResponseCode() == UsbFastConnection::kResponseOk;
    OSKO_LOG_EACH_TIME(2, "usb fast connect %s, response code is %d", accepted ? "success" : "failed",
                       sent ? sent->getResponseCode() : -1);
    return accepted;
}

}  // namespace

bool UsbFastConnection::connctPhone(const std::string& deviceId, osko::Worker* worker, bool showPrompt) {
    Attempt attempt;
    attempt.deviceId = deviceId;
    attempt.worker = worker;
    attempt.showPrompt = showPrompt;
    return Attempts::runAttempt(attempt);
}

bool UsbFastConnection::startAttempt(const std::string& deviceId, osko::Worker* worker, bool showPrompt) {
    return attempts().start(deviceId, worker, showPrompt);
}

void UsbFastConnection::deviceRemoved(const std::string& deviceId) { attempts().removed(deviceId); }

void UsbFastConnection::stopAttempts() { attempts().stop(); }

void UsbFastConnection::resumeAttempts() { attempts().resume(); }

bool UsbFastConnection::attemptsIdle() { return attempts().idle(); }

std::map<std::string, bool> UsbFastConnection::mtpDevice() { return attempts().phones(); }

std::size_t UsbFastConnection::mtpDeviceCount(std::string* onlyId) {
    const auto phones = attempts().phones();
    if (onlyId && phones.size() == 1) *onlyId = phones.begin()->first;
    return phones.size();
}

MtpDeviceInfoDataset UsbFastConnection::parseDeviceInfo(const std::uint8_t* data, int length) {
    return IMtpDeviceInfo::fromDataset(data, length);
}

namespace {

// A reader over the bytes from position on; false when there are none.
bool readerAt(const std::uint8_t* data, int length, int position, std::optional<DatasetReader>& reader) {
    if (!data || length <= 0 || position < 0 || position > length) return false;
    reader.emplace(std::span<const std::uint8_t>(data + position, static_cast<std::size_t>(length - position)));
    return true;
}

}  // namespace

bool UsbFastConnection::readMtpString(const std::uint8_t* data, int length, int& position, std::string& out) {
    std::optional<DatasetReader> reader;
    if (!readerAt(data, length, position, reader) || !reader->readString(out)) return false;
    position += static_cast<int>(reader->position());
    return true;
}

bool UsbFastConnection::readMtpUint16Array(const std::uint8_t* data, int length, int& position,
                                           std::vector<std::uint16_t>& out) {
    std::optional<DatasetReader> reader;
    if (!readerAt(data, length, position, reader) || !reader->readU16Array(out)) return false;
    position += static_cast<int>(reader->position());
    return true;
}

std::string UsbFastConnection::deviceType(const std::string& model) {
    std::string upper = model;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper.find("DPD") != std::string::npos || upper.find("PAD") != std::string::npos ? StepResultWords::PAD
                                                                                               : StepResultWords::PHONE;
}

void UsbFastConnection::readTarnboxUserInfo(std::string& account, std::string& openId, std::string& storageDir) {
    account.clear();
    openId.clear();
    Sqlite3Query query;
    bool ok = false;
    std::string folder;
    if (const Sqlite3Query::Row* user = query.firstUserRow(ok)) {
        const Sqlite3Query::Row row = *user;
        account = row[6];
        osko::Utils::abbreviate(3, 3, account, true);
        openId = row[4];
        folder = query.queryStorageDirFor(&row, ok);
    } else if (ok) {
        folder = query.queryStorageDirFor(nullptr, ok);
    }
    if (!folder.empty()) storageDir = folder;
}

std::string UsbFastConnection::pcInfoStrFor(std::string accountName, std::string deviceName) {
    // Texts that are not UTF-8 become valid first, so that shortening never splits a sequence.
    accountName = platform::utf::utf8Lossy(accountName);
    deviceName = platform::utf::utf8Lossy(deviceName);
    while (true) {
        // The library writes the object, so a quote in a name stays inside its value.
        const std::string text = nlohmann::ordered_json{{"accountName", accountName}, {"deviceName", deviceName}}.dump();
        if ((text.size() <= kMaxPcInfoBytes && utf16Units(text) <= kMaxPcInfoUnits) ||
            (accountName.empty() && deviceName.empty())) {
            return text;
        }
        dropLastCharacter(accountName.size() >= deviceName.size() ? accountName : deviceName);
    }
}

std::string UsbFastConnection::getPcInfoStr() {
    const std::string deviceName = osko::Utils::getComputerNameBuffered().value_or(std::string());
    std::string account, openId, storage;
    readTarnboxUserInfo(account, openId, storage);
    return pcInfoStrFor(account, deviceName);
}

std::vector<std::uint8_t> UsbFastConnection::mtpStringData(const std::string& text) {
    platform::mtp::DatasetWriter writer;
    writer.writeString(text);
    return writer.take();
}

std::string getVerifyInfo(const MtpDeviceInfoDataset& dataset, const std::string& pcInfoStr) {
    const std::tm tm = platform::toLocalTime(platform::current().clock.wallNow());
    char time[80];
    std::snprintf(time, sizeof time, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string input = std::string(time) + dataset.vendorExtensionDesc + dataset.manufacturer + dataset.model +
                              dataset.deviceVersion + dataset.serialNumber;
    // The phone's own texts and the time make the value: none of it is logged.
    OSKO_LOG_EACH_TIME(2, "before hash string: %zu bytes", input.size());
    const auto digest = osko::Utils::sha256Digest(input);
    if (!digest) return std::string();
    return pcInfoStr + "#####" + time + "#####" + osko::Utils::bytesToHex(digest->data(), digest->size());
}
