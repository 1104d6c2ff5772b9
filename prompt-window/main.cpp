// LinkGlance <phone-name> <device-key>: asks the user whether the phone may connect and posts the
// answer to the service's command API. Only one runs per session; a second start ends at once.
#include <QApplication>
#include <iostream>
#include <memory>

#include "MainWindow.h"
#include "PromptArguments.h"
#include "PromptPlaces.h"
#include "SingleInstanceLock.h"

int main(int argc, char* argv[]) {
    // The arguments come from the phone. Qt is given only the program's own name, so a phone name
    // such as "-platformpluginpath" or "-stylesheet" cannot become an option of Qt's.
    const PromptArguments arguments = PromptArguments::fromArgv(argc, argv);
    static char programName[] = "LinkGlance";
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
            std::cerr << "LinkGlance: cannot use " << places->instanceLock << std::endl;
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
