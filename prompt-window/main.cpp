// LinkGlance <phone-name> <device-key>: asks the user whether the phone may connect and posts the
// answer to the service's command API. Only one runs per session; a second start ends at once.
#include <QApplication>
#include <QLibraryInfo>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "AnswerPost.h"
#include "MainWindow.h"
#include "PromptArguments.h"
#include "PromptPlaces.h"
#include "SingleInstanceLock.h"
#include "platform/session_display.h"
#include "platform/settings.h"

namespace {

// The session's display, found before Qt is started: Qt ends the program with an abort when no
// platform plug-in opens a display. The desktop's own word on its display (the user's service
// manager, read on the user's bus as this program runs as the user) comes before what the service
// could tell from outside: the Wayland socket it found, no Xwayland display, no X cookie. False,
// with one line on standard error, when no display can be reached.
bool reachSessionDisplay() {
    // The operator's choice of Qt platform (offscreen on a machine without a screen) stands.
    if (const char* qpa = std::getenv("QT_QPA_PLATFORM"); qpa && *qpa) return true;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string unread;
    for (const auto& [name, value] :
         platform::userManagerDisplayEnvironment(bus ? bus : "", std::chrono::milliseconds(2000), unread)) {
        // An X11 session's display is logind's word, which the service passed on.
        if (const char* given = std::getenv("DISPLAY"); name == "DISPLAY" && given && *given) continue;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::string why;
    const auto platforms = platform::reachableQtPlatforms(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); },
        QLibraryInfo::location(QLibraryInfo::PluginsPath).toStdString(), why);
    if (!platforms) {
        const char* session = std::getenv("XDG_SESSION_ID");
        std::cerr << "LinkGlance: the prompt could not reach the display of session " << (session ? session : "?")
                  << ": " << why << (unread.empty() ? "" : " (" + unread + ")") << std::endl;
        return false;
    }
    ::setenv("QT_QPA_PLATFORM", platforms->c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The arguments come from the phone. Qt is given only the program's own name, so a phone name
    // such as "-platformpluginpath" or "-stylesheet" cannot become an option of Qt's.
    const PromptArguments arguments = PromptArguments::fromArgv(argc, argv);
    static char programName[] = "LinkGlance";
    if (!reachSessionDisplay()) {
        // Nobody can answer a window that cannot be shown: the attempt is refused at once, as the
        // user's refusal ends it, rather than waited out.
        std::string error;
        if (const auto places = PromptPlaces::fromEnvironment(QStringLiteral("LinkGlance"), error)) {
            std::string reply;
            answerpost::httpPost(places->answerUrl, answerpost::answerBody(answerpost::Answer::Refuse), reply);
        }
        return static_cast<int>(platform::kPromptNoDisplayExit);
    }
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : programName, nullptr};
    QApplication app(qtArgc, qtArgv);
    // As on the desktop system, the application's name is the program file's name without ".exe":
    // the service starts it as "LinkGlance.exe", and its data folder is named after the application.
    if (QString name = QCoreApplication::applicationName(); name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) {
        name.chop(4);
        QCoreApplication::setApplicationName(name);
    }
    Q_INIT_RESOURCE(LinkGlance);

    std::string error;
    const std::optional<PromptPlaces> places = PromptPlaces::fromEnvironment(QCoreApplication::applicationName(), error);
    if (!places) {
        std::cerr << "LinkGlance: " << error << std::endl;
        return 2;
    }

    SingleInstanceLock instance;
    switch (instance.create(places->instanceLock)) {
        case SingleInstanceLock::Result::AlreadyExists: return 0;
        case SingleInstanceLock::Result::Failed:
            // As with a mutex the system would not create: the prompt still runs.
            std::cerr << "LinkGlance: cannot use " << platform::settingsLine(places->instanceLock.string()) << std::endl;
            break;
        case SingleInstanceLock::Result::Created: break;
    }

    auto window = std::make_unique<MainWindow>(nullptr, arguments.phoneName, arguments.deviceKey, *places);
    window->setFixedSize(505, 288);
    window->show();
    const int result = app.exec();
    window.reset();
    return result;
}
