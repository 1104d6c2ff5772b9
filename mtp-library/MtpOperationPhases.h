#pragma once

#include "platform/portable_device.h"

using platform::MtpDataPhase;

// The direction of an operation's data by its (16-bit) code, from the table of the operations the library
// knows. An operation missing from it is added as one without a data phase and runs as such.
MtpDataPhase mtpOperationPhase(int opcode);
