// Leak-checker defaults of the programs that run Qt's windowing in the address-sanitizer build:
// Qt's offscreen platform (the one of the tests and of machines without a display) never frees
// its screen objects, which would end every run with a leak report. Other builds compile nothing.
#if defined(__SANITIZE_ADDRESS__)
#define LINK_GLANCE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINK_GLANCE_ASAN 1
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
