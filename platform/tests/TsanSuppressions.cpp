// ThreadSanitizer reads these when the tests run in the tsan flavour.
//
// sdbus-c++ comes from the system packages, built without ThreadSanitizer: every thread builds its
// message values (variants) on one connection-less bus object of the library's, made on first use
// behind a static guard whose fast path the tool does not see, and the library's own locks are
// taken in code it cannot follow. Reports with a frame in that library are therefore suppressed;
// races between our own frames are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:libsdbus-c++.so\n"; }
