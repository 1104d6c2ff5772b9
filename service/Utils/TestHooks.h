#pragma once

// Process-wide records of the Utils that a freshly started process has empty, emptied again for
// the next test of a test program (service/tests/FreshProcessState.cpp). Tests only: all but
// resetLogs and holdLogRepeats, which stay beside the log writer's own state, are built into the
// test programs only (service/tests/TestHooks.cpp).
namespace osko::testhooks {

// Drops the main and the BLE logger, so the next line sets its log up again under the platform
// installed then, and forgets the repeats the writers hold.
void resetLogs();
// Whether the log writers hold repeated lines back (Utils/LogRepeats.h), as the service always
// does. Tests of other parts count the lines their code writes: for them every line is written.
void holdLogRepeats(bool hold);
// Forgets whether the service runs under the system profile (once true, the answer is kept).
void resetSystemAccountCache();

}  // namespace osko::testhooks
