#include "Constants.h"

#include "platform/process_info.h"

const std::string& ProcessTag() {
    static const std::string tag = "[" + std::to_string(platform::currentProcessId()) + "]";
    return tag;
}
