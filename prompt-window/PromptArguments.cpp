#include "PromptArguments.h"

namespace {

bool isControl(QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control; }

}  // namespace

PromptArguments PromptArguments::fromArgv(int argc, const char* const* argv) {
    PromptArguments out;
    if (argc <= 2 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr) return out;
    out.phoneName = checkedPhoneName(QByteArray(argv[1]));
    out.deviceKey = checkedDeviceKey(QByteArray(argv[2]));
    return out;
}

QString PromptArguments::checkedPhoneName(const QByteArray& raw) {
    QString name = QString::fromUtf8(raw);
    for (QChar& c : name) {
        if (isControl(c)) c = QLatin1Char(' ');
    }
    if (name.size() > kMaxPhoneNameChars) {
        int cut = kMaxPhoneNameChars;
        // Never leave half of a surrogate pair at the end.
        if (name.at(cut - 1).isHighSurrogate()) --cut;
        name.truncate(cut);
    }
    return name;
}

QString PromptArguments::checkedDeviceKey(const QByteArray& raw) {
    const QString key = QString::fromUtf8(raw);
    if (key.size() > kMaxDeviceKeyChars) return QString();
    // Blanks around the key are trimmed by the window; inside it, a control character makes the
    // key unusable.
    const QString trimmed = key.trimmed();
    for (QChar c : trimmed) {
        if (isControl(c)) return QString();
    }
    return key;
}
