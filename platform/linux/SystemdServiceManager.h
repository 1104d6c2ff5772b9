#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/safe_files.h"
#include "platform/service_host.h"

namespace platform {

class IProcesses;

// Installs services as systemd units in one folder (HARBO_SYSTEMD_DIR). The unit restarts the
// service after an unexpected end and is enabled for the boot target; the definition's settings
// (ServiceDefinition::environment), so the installed service runs on the same machine state, go to
// an environment file beside it that only its owner (root, for an installed service) may read: they
// may hold secrets such as the hotspot passphrase, whose value the steps never show. The unit
// itself is world-readable, as units are. The program, the state
// folder and the unit folder must be beyond the reach of other accounts (the service runs as root),
// and a link put in place of the boot target's folder is refused, never followed. The program is
// judged with the environment systemd starts it with, not the installer's: systemd's PATH for
// system services (/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin) and the variables
// of its environment file (a PATH or a loader variable there included).
//
// A service with a port (ServiceDefinition::listenPort) gets a socket unit of the same name beside
// it: the service manager listens on the port from the install on and passes the socket to each
// run of the service, so the port is never free while the service restarts or crashes. The
// socket is enabled for the sockets' target and started with the install; the service's unit
// wants it.
//
// The running service manager is told of each change (daemon-reload) and a running instance is
// stopped before its unit goes, through `systemctl`: the program HARBO_SYSTEMCTL names, or, when
// that is unset, /usr/bin/systemctl when the machine was booted with systemd (else nobody is told,
// as with HARBO_SYSTEMCTL=none). It runs with the service's rights, so it is judged as the
// programs started for a user are (startJudgedProgram), with the environment it runs with, this
// run's own (the installer's): one that an account other than root and the service's own could
// change or choose is not run, and the install or removal fails, naming it (an install before it
// writes anything).
class SystemdServiceManager final : public IServiceManager {
public:
    // processes: how systemctl is started (looked up at each use).
    SystemdServiceManager(std::filesystem::path unitDir, std::optional<std::filesystem::path> systemctl,
                          std::function<IProcesses&()> processes);

    bool isInstalled(const std::string& name) override;
    ServiceResult install(const ServiceDefinition& def, ServiceSteps& steps, std::string& error) override;
    ServiceResult uninstall(const std::string& name, ServiceSteps& steps, std::string& error) override;
    // HARBO_SYSTEMCTL names a program, or (unset) the machine was booted with systemd.
    bool managerRuns() override;

    std::filesystem::path unitPath(const std::string& name) const { return unitDir_ / (name + ".service"); }
    std::filesystem::path environmentPath(const std::string& name) const { return unitDir_ / (name + ".env"); }
    // The link that enables the unit for the boot target.
    std::filesystem::path wantsLink(const std::string& name) const {
        return unitDir_ / "multi-user.target.wants" / (name + ".service");
    }
    // The socket unit that holds the service's port (ServiceDefinition::listenPort) from the
    // install on, and the link that enables it for the sockets' target.
    std::filesystem::path socketPath(const std::string& name) const { return unitDir_ / (name + ".socket"); }
    std::filesystem::path socketWantsLink(const std::string& name) const {
        return unitDir_ / "sockets.target.wants" / (name + ".socket");
    }

private:
    // The control program: the one HARBO_SYSTEMCTL names, else the system's.
    std::filesystem::path controlProgram() const;
    // Whose control program the service may run (it runs as the service's account, root for an
    // installed service): one that no account but root and the service's own can change.
    static Accounts controlAccounts();
    // The line that refuses the control program, `why` naming the file, folder or link at fault.
    std::string refusedControlProgram(const std::string& why) const;
    // Runs systemctl with the arguments, as the file judged (controlAccounts); true when it ran
    // and succeeded, or when there is no service manager to tell. Notes in steps what it did; a
    // program refused is not run, and error says why.
    bool systemctl(const std::vector<std::string>& arguments, ServiceSteps& steps, std::string& error);
    // A target's folder of links is there (made when missing) as a folder of its own that no
    // other account may change; false with why not.
    bool wantsFolderReady(const std::filesystem::path& folder, std::string& error);

    std::filesystem::path unitDir_;
    std::optional<std::filesystem::path> systemctl_;
    std::function<IProcesses&()> processes_;
};

class SyslogEventLog final : public IEventLog {
public:
    void reportInfo(const std::string& source, const std::string& text) override;
};

}  // namespace platform
