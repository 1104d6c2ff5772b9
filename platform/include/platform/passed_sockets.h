#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The sockets the service manager opened for this process and passed it (socket activation: the
// descriptors from 3 on, as many as LISTEN_FDS says, for the process LISTEN_PID names; the
// protocol of systemd's sd_listen_fds). Taken once, at the start of the process while it has one
// thread: the variables are removed, so no program it starts takes the descriptors for its own,
// and the descriptors are closed on exec. Later calls do nothing.
void takePassedSockets();

// Claims the passed socket that listens for TCP on exactly address:port (a numeric address): its
// descriptor, now the caller's; -1 when no such socket was passed. A passed socket that is another
// one is left unclaimed, and others then says what was passed instead (for the log).
int claimPassedListener(const std::string& address, std::uint16_t port, std::string& others);

}  // namespace platform
