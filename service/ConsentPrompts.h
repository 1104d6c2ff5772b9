#pragma once

#include <cstdint>
#include <optional>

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
bool isUserCaller(std::optional<std::uint32_t> callerUid);
