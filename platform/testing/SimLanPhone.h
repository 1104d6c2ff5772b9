#pragma once

#include "platform/sim_lan_phone.h"

namespace platform::testing {

using platform::sim::SimLanPhone;

}  // namespace platform::testing
