#pragma once

#include <chrono>

#include "ConsentPrompts.h"

// The waits of a classic Bluetooth connection; tests shorten them.
struct ClassicFlowTimings {
    // One read of the phone's frames: far longer than a phone takes to join the PC's network and
    // answer, short enough that a silent phone does not hold the connection for ever.
    std::chrono::milliseconds readTimeout{120000};
    std::chrono::milliseconds closeDelay{100};        // between the disconnect notice and closing
    std::chrono::milliseconds busyDelay{1000};        // before the busy notice
    std::chrono::milliseconds consentWait{30000};     // for the user's answer to the consent prompt
    // How long a prompt that answered has to close itself before it is ended.
    std::chrono::milliseconds promptGrace{AttemptPrompt::kAnsweredGrace};
    std::chrono::milliseconds networkPause{500};      // after switching the radio or the other network off
    std::chrono::milliseconds wfdLookupPause{1000};   // between looks for the phone's Wi-Fi Direct address
    std::chrono::milliseconds clientResultWait{30000};  // for the PC client's result of the hand-off
    // How long a link the PC leaves open after the dialogue waits for the phone to drop it.
    std::chrono::milliseconds linger{30000};
};
