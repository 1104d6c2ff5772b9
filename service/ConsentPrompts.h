#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class IChildProcess;
}

// The user's consent prompts that wait for an answer now, by kind. An answer given for the user
// ("QtAgree", "QtRefuse", "UsbAgree", "UsbRefuse") counts only while a prompt of its kind waits,
// and only from a program of the user at the console or of the service's own account
// (isUserCaller): any other local account could otherwise answer for the user.
enum class ConsentKind {
    Connect,  // a phone's connection request: the classic Bluetooth flow's and the LAN request's prompt
    Usb,      // the USB fast connection's prompt
};

// A prompt of the kind open for the object's life. An attempt holds one from just before its
// prompt program starts (an answer that comes at once counts) until it stops waiting.
class OpenConsentPrompt {
public:
    explicit OpenConsentPrompt(ConsentKind kind);
    ~OpenConsentPrompt();
    OpenConsentPrompt(const OpenConsentPrompt&) = delete;
    OpenConsentPrompt& operator=(const OpenConsentPrompt&) = delete;

private:
    const ConsentKind kind_;
};

// A prompt of the kind waits for its answer.
bool consentPromptOpen(ConsentKind kind);

// The program of callerUid (nullopt: an account that cannot be told) may act for the user (answer
// a prompt, connect a phone, change the account, start a program...): it runs under the account
// the console user's programs run under (the prompts among them), or under the service's own.
// With no user at the console only the service's own account does.
// Before the system's first word on who is logged on (logind at the machine's start), nobody
// seems to be at the console: the check waits for that word, at most kSessionsWait.
bool isUserCaller(std::optional<std::uint32_t> callerUid);

// A program of uid may be trusted with what the service hands the user's programs (a PC client's
// port it sends to, a program it counts as the running client, the push service's port): root's
// (the system's own, or the service manager holding a port for it), or one that isUserCaller takes.
// Any other account could have taken the port or named its program like the client.
bool isRootOrUserAccount(std::optional<std::uint32_t> uid);

enum class CallerVerdict {
    User,            // acts for the user
    Other,           // another account, or one that cannot be told
    SessionsUnknown  // not the service's account, and who is at the console was not known in time
};
CallerVerdict judgeCaller(std::optional<std::uint32_t> callerUid);
inline constexpr std::chrono::milliseconds kSessionsWait{5000};

// The prompt program of one attempt. It lives no longer than the attempt: endProgram() (the attempt
// is settled: answered, timed out, refused) and cancel() (the attempt is cancelled, the service's
// stop among them) end it, and so does the holder's end. A prompt left open would keep the user's
// screen and, as LinkGlance runs once per session, make every later prompt fail to show.
class AttemptPrompt {
public:
    // How long a prompt that answered has to close itself before it is ended (it closes once its
    // answer was taken).
    static constexpr std::chrono::milliseconds kAnsweredGrace{1000};

    AttemptPrompt() = default;
    ~AttemptPrompt();
    AttemptPrompt(const AttemptPrompt&) = delete;
    AttemptPrompt& operator=(const AttemptPrompt&) = delete;

    // Takes the attempt's started prompt program. False (and the program is ended at once) when
    // the attempt was cancelled already.
    bool adopt(std::shared_ptr<platform::IChildProcess> program);
    // Waits up to timeout for the program's end: its exit code; nullopt when it still runs, when
    // none was adopted, or when the attempt was cancelled meanwhile (cancel() wakes the wait).
    std::optional<std::uint32_t> waitEnd(std::chrono::milliseconds timeout);
    // Ends the program if it still runs, after waiting up to grace for it to end by itself (a
    // prompt that answered closes itself; cancel() cuts the grace short). A later adopt() is taken
    // as usual.
    void endProgram(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
    // Ends the program, wakes waitEnd(), and ends any program adopted from now on.
    void cancel();
    bool cancelled() const;

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::shared_ptr<platform::IChildProcess> program_;
};
