// The window tests need one QApplication on the main thread for the whole run; it shows nothing
// (offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    static char programName[] = "link_glance_tests";
    int qtArgc = 1;
    char* qtArgv[] = {programName, nullptr};
    QApplication app(qtArgc, qtArgv);
    Q_INIT_RESOURCE(LinkGlance);
    // Tests close windows without running the event loop; nothing is to end with them.
    app.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
