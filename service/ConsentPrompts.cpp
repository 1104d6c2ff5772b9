#include "ConsentPrompts.h"

#include <unistd.h>

#include <atomic>

#include "Utils/Utils.h"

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

bool isUserCaller(std::optional<std::uint32_t> callerUid) {
    if (!callerUid) return false;
    if (*callerUid == static_cast<std::uint32_t>(::geteuid())) return true;
    const auto user = osko::Utils::userProgramUid();
    return user && *user == *callerUid;
}
