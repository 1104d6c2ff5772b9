#include <gtest/gtest.h>

#include "QtPrinting.h"

#include <vector>

#include "PromptArguments.h"

namespace {

PromptArguments parse(std::vector<const char*> argv) {
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    return PromptArguments::fromArgv(argc, argv.data());
}

}  // namespace

TEST(PromptArguments, TheFirstTwoArgumentsAreTheNameAndTheKey) {
    struct Case {
        std::vector<const char*> argv;
        QString name, key;
    };
    const std::vector<Case> cases = {
        {{"LinkGlance"}, "", ""},
        {{"LinkGlance", "Phone A"}, "", ""},  // one argument alone is not used
        {{"LinkGlance", "Phone A", "1a2b"}, "Phone A", "1a2b"},
        {{"LinkGlance", "Phone A", " 1a2b\t"}, "Phone A", " 1a2b\t"},  // the window trims the key
        {{"LinkGlance", "Phone A", "1a2b", "extra"}, "Phone A", "1a2b"},
        {{"LinkGlance", "演示手机 2", "k"}, QStringLiteral("演示手机 2"), "k"},
    };
    for (const Case& c : cases) {
        const PromptArguments a = parse(c.argv);
        EXPECT_EQ(a.phoneName, c.name) << c.argv.size();
        EXPECT_EQ(a.deviceKey, c.key) << c.argv.size();
    }
}

TEST(PromptArguments, ThePhoneNameIsMadeSafeToShow) {
    struct Case {
        QByteArray raw;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"Phone\nA", "Phone A"},
        {"Tab\there\x7f", "Tab here "},
        {"<b>bold</b>", "<b>bold</b>"},  // kept as it is: the label shows it as plain text
        {"bad\xff" "byte", QStringLiteral("bad\uFFFDbyte")},
    };
    for (const Case& c : cases) EXPECT_EQ(PromptArguments::checkedPhoneName(c.raw), c.shown) << c.raw.toStdString();
}

TEST(PromptArguments, ALongPhoneNameIsCutWithoutSplittingACharacter) {
    QByteArray raw(PromptArguments::kMaxPhoneNameChars + 50, 'x');
    EXPECT_EQ(PromptArguments::checkedPhoneName(raw).size(), PromptArguments::kMaxPhoneNameChars);

    // A character outside the basic plane straddling the limit is dropped whole.
    QByteArray straddling(PromptArguments::kMaxPhoneNameChars - 1, 'x');
    straddling += "\xF0\x9F\x93\xB1" "tail";  // U+1F4F1, two UTF-16 units
    const QString name = PromptArguments::checkedPhoneName(straddling);
    EXPECT_EQ(name, QString(PromptArguments::kMaxPhoneNameChars - 1, QLatin1Char('x')));
}

TEST(PromptArguments, AKeyThatCannotStandOnOneLineIsNotUsed) {
    struct Case {
        QByteArray raw;
        QString key;
    };
    const std::vector<Case> cases = {
        {"1a2b", "1a2b"},
        {"1a2b\r\n", "1a2b\r\n"},         // blanks around it are trimmed later
        {"1a2b\r\nvictim", ""},           // would write a second line
        {"1a\x01" "2b", ""},
        {QByteArray(PromptArguments::kMaxDeviceKeyChars, 'k'), QString(PromptArguments::kMaxDeviceKeyChars, 'k')},
        {QByteArray(PromptArguments::kMaxDeviceKeyChars + 1, 'k'), ""},  // never cut: it could match another key
    };
    for (const Case& c : cases) EXPECT_EQ(PromptArguments::checkedDeviceKey(c.raw), c.key) << c.raw.toStdString();
}
