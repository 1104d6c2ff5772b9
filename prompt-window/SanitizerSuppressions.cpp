// Sanitizer defaults of the programs that run Qt's windowing (LinkGlance and its tests). Other
// builds compile nothing.
// - Address sanitizer: Qt's offscreen platform (the one of the tests and of machines without a
//   display) never frees its screen objects, which would end every run with a leak report.
// - Thread sanitizer: Qt is not built with it, and its locks are futexes the sanitizer cannot
//   see, so the queues Qt shares between threads (posted events) look like races. Reports that
//   pass through Qt's core library are dropped; our own threads' accesses elsewhere still count.
//   libdbus (Qt's D-Bus thread, started with a window on a display) is not built with it either:
//   the locks it makes lazily on that thread and then shares look like races with their
//   allocation. Reports that pass through it are dropped too.
#if defined(__SANITIZE_ADDRESS__)
#define LINK_GLANCE_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define LINK_GLANCE_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINK_GLANCE_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define LINK_GLANCE_TSAN 1
#endif
#endif

#ifdef LINK_GLANCE_ASAN
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}
#endif

#ifdef LINK_GLANCE_TSAN
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt5Core.so\n"
           "race:libdbus-1.so\n";
}
#endif
