/*
 * Gives the kernel's numeric ids of the calling process and thread.
 */
#include "platform/process_info.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t currentThreadId() {
    // The system call runs once per thread; later calls reuse its result.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

}  // namespace platform
