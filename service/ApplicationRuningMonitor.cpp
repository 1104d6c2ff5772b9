#include "ApplicationRuningMonitor.h"

#include <vector>

#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace osko {

bool ApplicationRuningMonitor::isAppRunning(std::string exeName, int& processId) {
    std::vector<platform::ProcessEntry> processes;
    std::uint32_t error = 0;
    if (!platform::current().processes.snapshot(processes, error)) {
        // This line carries no colon after the function's bracket.
        constexpr std::string_view fn = logsupport::qualifiedName(__PRETTY_FUNCTION__);
        Utils::writeLog(2, "[ConntctionModule][%s:%d][%.*s] check application running failed during CreateToolhelp32Snapshot!\n",
                        logsupport::fileBaseName(__FILE__), __LINE__, static_cast<int>(fn.size()), fn.data());
        return false;
    }
    if (processes.empty()) {
        OSKO_LOG(2, "check application running failed during Process32FirstW!");
        return false;
    }
    for (const auto& p : processes) {
        if (p.exeName == exeName) {
            processId = static_cast<int>(p.pid);
            return true;
        }
    }
    return false;
}

}  // namespace osko
