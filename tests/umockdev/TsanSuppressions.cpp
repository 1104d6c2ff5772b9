// ThreadSanitizer reads these when the tests run in the tsan flavour.
//
// The service's own (service/tests/TsanSuppressions.cpp): Poco and spdlog are system libraries
// built without ThreadSanitizer, whose reference counts it cannot follow.
//
// The emulated bus adds more system libraries built without it: umockdev's testbed hands work to
// its GLib worker thread through GLib's own synchronisation (invisible here: a string freed after
// the worker copied it looks like a race), and libudev fills process-wide random seeds lazily in
// whichever thread first needs one (the test's uevent sender and the service's udev monitor each
// with a udev context of their own, as libudev allows). Races between our own frames are still
// reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libPocoFoundation.so\n"
           "race:libPocoNet.so\n"
           "race:libPocoUtil.so\n"
           "race:libspdlog.so\n"
           "race:libumockdev.so\n"
           "race:libumockdev-preload.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libudev.so\n";
}
