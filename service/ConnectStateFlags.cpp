#include "ConnectStateFlags.h"

ConnectStateFlags& ConnectStateFlags::getInstance() {
    // Created on first use by whichever thread comes first; never freed.
    static ConnectStateFlags* flags = new ConnectStateFlags();
    return *flags;
}
