#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GeneralEvent.h"

namespace platform {
class IChildProcess;
}

// The PC suite's programs that talk to the user about a phone plugged in over USB: its own prompt
// program (LinkGlance of the suite, six positional arguments) as the consent prompt (mode 0) or as
// a tips window (mode 5), whose answer comes back as the "UsbAgree" or "UsbRefuse" command; and its
// toast program, at most once a day per phone (readUsbDeviceConfigAndLaunchToast).
//
// One object per process (usbAllowedWindow()). At most one prompt or tips window of it runs: a
// start closes the one before. Each consent prompt has its own answer: the answer is cleared
// before the program starts (so an answer that comes at once counts), and a prompt that was
// closed (its phone left, another window replaced it, the suite ended) counts as refused whatever
// was answered.
class UsbAllowedWindow {
public:
    // The wait for the user's answer: polls at most `polls` times, `poll` apart; an answer ends
    // the wait at once.
    struct Timings {
        std::chrono::milliseconds poll{2000};
        int polls = 10;
    };
    static constexpr const char* kEventName = "USBALLOWWINDOWEVENT";

    UsbAllowedWindow();
    UsbAllowedWindow(const UsbAllowedWindow&) = delete;
    UsbAllowedWindow& operator=(const UsbAllowedWindow&) = delete;

    // The user's answer: set by "UsbAgree" (true) and "UsbRefuse" (false), cleared by each
    // consent prompt's start.
    std::atomic<bool> agreed{false};

    // Asks the user whether the phone deviceId may connect; 0 when the user agreed, -1 otherwise
    // (refused, no answer in time, the prompt closed or not started, the suite ended, cancelled).
    // A prompt still open after the wait stays open. cancelled, when given, ends the wait at the
    // next poll.
    int startUsbAllowedWindow(int mode, const std::string& model, const std::string& type,
                              const std::string& deviceId = {}, const std::atomic<bool>* cancelled = nullptr);
    // Shows the tips window for the phone deviceId without waiting; 0 when it was started.
    int startTipsWindow(int mode, const std::string& type, const std::string& deviceId = {});
    // Closes whichever prompt or tips window runs; a waiting consent prompt ends as refused. 0.
    int killUsbAllowWindow();
    // Closes the prompt or tips window of this phone only, if one runs.
    void killUsbAllowWindowOf(const std::string& deviceId);
    // Starts a command line (program path unquoted at its head) as the logged-on user after
    // closing the window before; the program is `program`, whatever blanks its path holds.
    bool usbStartProcessAsCurrentUser(const std::string& commandLine, const std::string& program, bool wait,
                                      std::uint32_t& exitCode, const std::string& deviceId = {});
    // The suite's prompt program: "<InstPath>/LinkGlance/LinkGlance.exe"; empty without the suite.
    static std::string getTarnboxLinkGlancePath();

    // The answers of the command handlers: the flag first, then the event's text; the waiting
    // prompt polls the text (the named event is not signalled) and is woken at once.
    void answer(bool agreed);

    void setTimings(Timings timings);
    // A consent prompt waits for its answer (tests wait for this before they answer).
    bool waiting() const;

private:
    // Closes the current window (ends its program without waiting); with onlyDevice, only when it
    // is that phone's.
    bool close(const std::string* onlyDevice);
    // Waits (bounded) for the programs of closed windows to end; the starts call it first.
    void finishClosing();

    std::mutex mutex_;  // serialises the starts (each closes the window before)
    mutable std::mutex stateMutex_;
    std::condition_variable changed_;
    std::shared_ptr<platform::IChildProcess> process_;  // the last prompt or tips window
    std::string processDevice_;                         // whose window it is
    std::vector<std::shared_ptr<platform::IChildProcess>> ending_;  // closed windows not yet waited for
    std::uint64_t prompt_ = 0;                          // the current consent prompt, counted
    std::uint64_t closedPrompt_ = 0;                    // the last consent prompt that was closed
    bool waiting_ = false;
    Timings timings_;
    // The answer's event "USBALLOWWINDOWEVENT", registered by name: the command handlers and the
    // prompt reach whichever event of the name is registered.
    std::shared_ptr<GeneralEvent> event();
    std::string answerText();
    std::unique_ptr<GeneralEvent> own_;
};

// The process's one prompt object, made on first use.
UsbAllowedWindow& usbAllowedWindow();

// The toast for a phone plugged in while the PC suite does not run, at most once a (local) day per
// phone: the record file "tarnbox/usbDeviceConfig.json" in the user's roaming folder keeps the last
// day per phone; the toast program, the record and the usage event follow. A record file that is
// not a non-empty list ("[]", "null", not JSON) counts as missing and is written anew. Calls take
// turns (the file is read, changed and written in one turn).
void readUsbDeviceConfigAndLaunchToast(const std::string& deviceId, const std::string& type);
// The record file's new text after the phone's toast of today (its record renewed, or added at the
// end; a text that is no non-empty list is replaced by a list of the one record); nullopt when the
// phone had its toast today already.
std::optional<std::string> updatedUsbDeviceRecords(const std::optional<std::string>& current, const std::string& deviceId,
                                                   const std::string& today);
