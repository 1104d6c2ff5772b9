// ThreadSanitizer reads these when the tests run in the tsan flavour.
//
// Poco comes from the system packages, built without ThreadSanitizer: its objects are released by
// reference counts decremented partly in our (instrumented) code, through Poco's inline headers,
// and partly inside the library, where the atomic operations are invisible. The final delete in
// the library then looks like a race with the last decrement. Reports with a frame in the Poco
// libraries are therefore suppressed; races between our own frames are still reported.
//
// spdlog is a system library too: a queued line holds its asynchronous logger by a reference that
// the library's worker thread drops, so a logger replaced by "sendAppData" is freed after a
// decrement the tool cannot see.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libPocoFoundation.so\n"
           "race:libPocoNet.so\n"
           "race:libPocoUtil.so\n"
           "race:libspdlog.so\n";
}
