#include "ConsentPrompts.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/processes.h"
#include "platform/session_display.h"

namespace {

std::atomic<int>& openCount(ConsentKind kind) {
    static std::atomic<int> connect{0};
    static std::atomic<int> usb{0};
    return kind == ConsentKind::Connect ? connect : usb;
}

}  // namespace

OpenConsentPrompt::OpenConsentPrompt(ConsentKind kind) : kind_(kind) { openCount(kind_).fetch_add(1); }

OpenConsentPrompt::~OpenConsentPrompt() { openCount(kind_).fetch_sub(1); }

bool consentPromptOpen(ConsentKind kind) { return openCount(kind).load() > 0; }

CallerVerdict judgeCaller(std::optional<std::uint32_t> callerUid) {
    if (!callerUid) return CallerVerdict::Other;
    if (*callerUid == static_cast<std::uint32_t>(::geteuid())) return CallerVerdict::User;
    const auto isUser = [&] {
        const auto user = osko::Utils::userProgramUid();
        return user && *user == *callerUid;
    };
    auto& sessions = platform::current().sessions;
    // Asked first: known then, the look at the console below is the system's word.
    const bool known = sessions.sessionsKnown(std::chrono::milliseconds(0));
    if (isUser()) return CallerVerdict::User;
    if (known) return CallerVerdict::Other;
    // Nobody seems to be at the console only because the system has not said yet.
    if (!sessions.sessionsKnown(kSessionsWait)) return CallerVerdict::SessionsUnknown;
    return isUser() ? CallerVerdict::User : CallerVerdict::Other;
}

bool isUserCaller(std::optional<std::uint32_t> callerUid) { return judgeCaller(callerUid) == CallerVerdict::User; }

bool isRootOrUserAccount(std::optional<std::uint32_t> uid) { return (uid && *uid == 0) || isUserCaller(uid); }

namespace {

// The code an ended prompt reads with: it was taken away, not answered.
constexpr std::uint32_t kEndedByService = 1;

void endNow(const std::shared_ptr<platform::IChildProcess>& program) {
    if (program && program->terminate(kEndedByService)) {
        OSKO_LOG(2, "the prompt program %u was ended with its attempt", program->pid());
    }
}

}  // namespace

AttemptPrompt::~AttemptPrompt() { endProgram(); }

bool AttemptPrompt::adopt(std::shared_ptr<platform::IChildProcess> program) {
    std::shared_ptr<platform::IChildProcess> previous;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            previous = std::move(program);
        } else {
            previous = std::exchange(program_, std::move(program));
        }
    }
    endNow(previous);
    return !cancelled();
}

std::optional<std::uint32_t> AttemptPrompt::waitEnd(std::chrono::milliseconds timeout) {
    std::shared_ptr<platform::IChildProcess> program;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return std::nullopt;
        program = program_;
    }
    if (!program) return std::nullopt;
    // cancel() ends the program, which ends this wait.
    const auto code = program->wait(timeout);
    if (cancelled()) return std::nullopt;
    return code;
}

void AttemptPrompt::endProgram(std::chrono::milliseconds grace) {
    std::shared_ptr<platform::IChildProcess> program;
    {
        std::lock_guard lock(mutex_);
        program = program_;
    }
    if (!program) return;
    // cancel() ends the program, which ends this wait.
    if (grace.count() > 0) program->wait(grace);
    // A prompt that could open no display of the session showed no window and refused for the
    // user: the log says why the attempt was refused.
    if (const auto code = program->wait(std::chrono::milliseconds(0)); code && *code == platform::kPromptNoDisplayExit) {
        const std::uint32_t session = platform::isInstalled() ? platform::current().sessions.activeConsoleSessionId()
                                                              : platform::kNoSession;
        OSKO_LOG(4, "the prompt could not reach the display of session %u: it found no Wayland or X11 display it "
                    "could open (exit code %u), so it showed no window; the attempt is refused",
                 session, *code);
    }
    {
        std::lock_guard lock(mutex_);
        if (program_ == program) program_.reset();
    }
    endNow(program);
}

void AttemptPrompt::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    endProgram();
}

bool AttemptPrompt::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}
