#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The sockets the service manager opened for this process and passed it (socket activation: the
// descriptors from 3 on, as many as LISTEN_FDS says, for the process LISTEN_PID names; the
// protocol of systemd's sd_listen_fds). Taken once, at the start of the process while it has one
// thread: the variables are removed, so no program it starts takes the descriptors for its own,
// and the descriptors are closed on exec. Later calls do nothing.
//
// Descriptors passed for another process (a parent that was passed them and did not take them
// before it started this one) are not this process's to use. Those of them that are listening
// sockets are kept aside all the same, to be closed (claimPassedListener): held here and never
// accepted on, they would hold their port, and their clients would wait unanswered. Any other
// descriptor of theirs is left as it is.
void takePassedSockets();

// Claims the passed socket that listens for TCP on exactly address:port (a numeric address; a
// listener on every address is not one, nor one of another process): its descriptor, now the
// caller's; -1 when no such socket was passed. Every other socket passed, and every listener kept
// aside for another process, is closed; closed then says what each was (for the log). The first
// call does it all; later calls find nothing.
int claimPassedListener(const std::string& address, std::uint16_t port, std::vector<std::string>& closed);

}  // namespace platform
