#pragma once

#include <QString>

// What the service puts on LinkGlance's command line: the phone's display name and its device key.
// Both come from the phone, so they are checked before use:
// - the name is only shown: bytes that are not UTF-8 become U+FFFD, control characters become
//   blanks, and it is cut to kMaxPhoneNameChars characters;
// - the key is remembered one per line in "allow_devices" and compared there: a key longer than
//   kMaxDeviceKeyChars or holding a control character (a line break would split it into lines of
//   its own) is not usable and becomes empty, which neither remembers nor matches anything; a
//   cut key could match another phone's.
struct PromptArguments {
    static constexpr int kMaxPhoneNameChars = 256;
    static constexpr int kMaxDeviceKeyChars = 256;

    QString phoneName;
    QString deviceKey;

    // From main's argument vector: with fewer than two arguments both stay empty; arguments after
    // the second are ignored.
    static PromptArguments fromArgv(int argc, const char* const* argv);

    static QString checkedPhoneName(const QByteArray& raw);
    static QString checkedDeviceKey(const QByteArray& raw);
};
