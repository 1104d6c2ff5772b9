#include "SystemdServiceManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sessions.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr auto kSystemctlWait = std::chrono::seconds(30);
const std::filesystem::path kDefaultSystemctl = "/usr/bin/systemctl";
// The PATH systemd gives a system service whose unit and environment file set none.
constexpr const char* kSystemServicePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment the installed service runs with under systemd, as far as what it loads goes: the
// service manager's PATH for system services, and the variables of the unit's environment file
// (which may set a PATH of its own). Nothing of the installer's environment reaches it.
std::vector<std::string> serviceEnvironment(const std::map<std::string, std::string>& settings) {
    std::vector<std::string> out;
    if (settings.count("PATH") == 0) out.push_back(std::string("PATH=") + kSystemServicePath);
    for (const auto& [name, value] : settings) out.push_back(name + "=" + value);
    return out;
}

// A word of an ExecStart line, or a value of an environment file, in systemd's double-quoted form.
std::string quoted(const std::string& s, bool percentSpecifiers) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%' && percentSpecifiers) {
            out += "%%";
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A path as the value of a path setting (EnvironmentFile=): systemd takes such a value as it stands,
// neither unquoted nor unescaped (a quote would be part of the path, which then is no absolute one and
// is ignored), but with its %-specifiers expanded. nullopt for a path that cannot be written so: a
// line break would end the setting and start another.
std::optional<std::string> settingPath(const std::filesystem::path& path) {
    const std::string s = path.string();
    if (s.empty() || s.front() != '/') return std::nullopt;
    std::string out;
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    return out;
}

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    }
    return name[0] != '.';
}

// Writes a file whole under its final name: a new temporary file (never an existing one, never
// through a link) with the given mode, synced and renamed over the old one.
bool writeWhole(const std::filesystem::path& path, const std::string& text, mode_t mode, std::string& error) {
    const std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;  // whatever the umask left of it
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
    }
    return ok;
}

// An address and port as a socket unit's ListenStream= names them ("127.0.0.1:9197",
// "[::1]:9197"); empty for an address that is no numeric one (systemd listens on no name).
std::string listenStream(const std::string& address, std::uint16_t port) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) return address + ":" + std::to_string(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) return "[" + address + "]:" + std::to_string(port);
    return {};
}

bool bootedWithSystemd() {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(std::filesystem::path unitDir,
                                             std::optional<std::filesystem::path> systemctl,
                                             std::function<IProcesses&()> processes)
    : unitDir_(std::move(unitDir)), systemctl_(std::move(systemctl)), processes_(std::move(processes)) {}

bool SystemdServiceManager::isInstalled(const std::string& name) {
    std::error_code ec;
    return validName(name) && std::filesystem::is_regular_file(unitPath(name), ec);
}

bool SystemdServiceManager::managerRuns() { return systemctl_ ? !systemctl_->empty() : bootedWithSystemd(); }

bool SystemdServiceManager::systemctl(const std::vector<std::string>& arguments, ServiceSteps& steps,
                                      std::string& error) {
    std::string line;
    for (const auto& a : arguments) line += " " + a;
    if (!managerRuns()) {
        // No service manager runs to be told.
        steps.push_back("not run:" + line + (systemctl_ ? " (HARBO_SYSTEMCTL=none)" : " (this machine did not start with systemd)"));
        return true;
    }
    const std::filesystem::path program = controlProgram();
    ProcessStart start;
    start.program = program;
    start.argv = {program.string()};
    start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
    std::uint32_t code = 0;
    std::string refused;
    const auto child = startJudgedProgram(processes_(), start, controlAccounts(), code, refused);
    if (!child) {
        error = refused.empty() ? program.string() + " could not be started (" + std::to_string(code) + ")"
                                : refusedControlProgram(refused);
        return false;
    }
    const auto exit = child->wait(kSystemctlWait);
    if (!exit) {
        child->terminate(1);
        error = program.string() + " did not finish";
        return false;
    }
    if (*exit != 0) {
        error = program.string() + line + " failed with " + std::to_string(*exit);
        return false;
    }
    steps.push_back("ran " + program.string() + line);
    return true;
}

std::filesystem::path SystemdServiceManager::controlProgram() const { return systemctl_ ? *systemctl_ : kDefaultSystemctl; }

Accounts SystemdServiceManager::controlAccounts() { return static_cast<std::uint32_t>(::geteuid()); }

std::string SystemdServiceManager::refusedControlProgram(const std::string& why) const {
    return "the service manager's control program " + controlProgram().string() + " is not run: " + why +
           " (it must be a program that only " + onlyWho(static_cast<std::uint32_t>(::geteuid())) +
           " can change, its folders included)";
}

ServiceResult SystemdServiceManager::install(const ServiceDefinition& def, ServiceSteps& steps, std::string& error) {
    if (!validName(def.name)) {
        error = "invalid service name";
        return ServiceResult::Failed;
    }
    // The service manager is told of the new unit last: a control program it may not run refuses
    // the install before anything is written (its start judges it again, and runs what it judged).
    // It runs here, with this run's environment, and is judged with that.
    if (std::string why; managerRuns() && !programSafeFor(controlProgram(), controlAccounts(), &why)) {
        error = "not installed: " + refusedControlProgram(why);
        return ServiceResult::Failed;
    }
    // The service runs as root: a program (or what it loads) or a state folder that another
    // account may change would hand that account the service's rights. A program that is there is
    // judged as every program started is, with the environment systemd will start it with (what
    // its loader is told to load and search); one still to be put there, by where it would be put.
    const std::filesystem::path program = std::filesystem::absolute(def.executable);
    struct stat there {};
    const bool present = ::lstat(program.c_str(), &there) == 0;
    const std::vector<std::string> runsWith = serviceEnvironment(def.environment);
    if (std::string why; present && !programSafeFor(program, controlAccounts(), &why, &runsWith)) {
        error = "not installed: the program " + def.executable.string() + " could be changed by another account (" + why + ")";
        return ServiceResult::Failed;
    }
    // The folders it relies on, or where they will be made (a program still to be put there, by
    // its folder): nobody else may write them, nor the deepest folder of their path that exists.
    const std::map<std::string, std::string>& settings = def.environment;
    const std::vector<std::tuple<std::string, std::filesystem::path, std::filesystem::path>> relied = {
        {"the program", def.executable, present ? std::filesystem::path() : program.parent_path()},
        {"the state folder", settings.count("HARBO_STATE_DIR") ? settings.at("HARBO_STATE_DIR") : std::string(),
         settings.count("HARBO_STATE_DIR") ? settings.at("HARBO_STATE_DIR") : std::string()},
        {"the unit folder", unitDir_, unitDir_},
    };
    for (const auto& [what, named, folder] : relied) {
        if (folder.empty()) continue;
        if (std::string why; !placeOnlyFor(std::filesystem::absolute(folder), controlAccounts(), &why)) {
            error = "not installed: " + what + " " + named.string() + " could be changed by another account (" + why + ")";
            return ServiceResult::Failed;
        }
    }
    const std::string executable = std::filesystem::absolute(def.executable).string();
    // systemd refuses to run a program whose path holds quotes, backslashes or control characters
    // ("special characters"): such a unit would never start.
    for (const char c : executable) {
        if (c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "not installed: systemd runs no program whose path holds quotes, backslashes or control "
                    "characters (" + executable + ")";
            return ServiceResult::Failed;
        }
    }
    // systemd names the settings' file by its absolute path.
    std::error_code absoluteError;
    const auto environmentFile = settingPath(std::filesystem::absolute(environmentPath(def.name), absoluteError));
    if (absoluteError || !environmentFile) {
        error = "not installed: the settings' file " + environmentPath(def.name).string() +
                " cannot be named in a unit (it holds a control character)";
        return ServiceResult::Failed;
    }
    std::ostringstream environment;
    for (const auto& [k, v] : settings) environment << k << "=" << quoted(v, false) << "\n";

    // The port held between the service's runs.
    const std::string listen = def.listenPort != 0 ? listenStream(def.listenAddress, def.listenPort) : std::string();
    const std::string socketUnit = def.name + ".socket";
    std::ostringstream unit;
    unit << "[Unit]\nDescription=" << def.name << "\nAfter=network.target\n";
    if (!listen.empty()) unit << "Wants=" << socketUnit << "\nAfter=" << socketUnit << "\n";
    unit << "\n[Service]\nType=simple\nExecStart=" << quoted(executable, true);
    for (const auto& a : def.arguments) unit << ' ' << quoted(a, true);
    unit << "\nRestart=on-failure\nRestartSec=" << def.restartDelayMs << "ms\n";
    // The "-": a unit whose settings were removed by hand still starts (on the defaults).
    unit << "EnvironmentFile=-" << *environmentFile << "\n";
    unit << "\n[Install]\nWantedBy=" << (def.autoStart ? "multi-user.target" : "") << "\n";

    std::ostringstream socket;
    socket << "[Unit]\nDescription=" << def.name << "'s port, held between its runs\n\n[Socket]\nListenStream=" << listen
           << "\n\n[Install]\nWantedBy=" << (def.autoStart ? "sockets.target" : "") << "\n";

    std::error_code ec;
    std::filesystem::create_directories(unitDir_, ec);
    // The settings first, readable by their owner only, so the unit never names a file that is not there.
    if (!writeWhole(environmentPath(def.name), environment.str(), 0600, error)) return ServiceResult::Failed;
    steps.push_back("wrote " + environmentPath(def.name).string() + " (its settings, readable by its owner only):");
    for (const auto& [k, v] : settings) steps.push_back("  " + k + "=" + (secretSetting(k) ? "(set, not shown)" : v));
    if (!listen.empty()) {
        if (!writeWhole(socketPath(def.name), socket.str(), 0644, error)) return ServiceResult::Failed;
        steps.push_back("wrote " + socketPath(def.name).string() + " (holds " + listen + " for it between its runs)");
    } else if (def.listenPort != 0) {
        steps.push_back("no socket unit: " + def.listenAddress + " is no numeric address (the service binds port " +
                        std::to_string(def.listenPort) + " itself)");
    }
    if (!writeWhole(unitPath(def.name), unit.str(), 0644, error)) return ServiceResult::Failed;
    steps.push_back("wrote " + unitPath(def.name).string() + " (runs " + executable + ")");
    // Enabled for the boot target (and the socket for the sockets' one), as `systemctl enable` links them.
    struct Enabled {
        std::filesystem::path unit, link;
        const char* why;
    };
    std::vector<Enabled> enabled{{unitPath(def.name), wantsLink(def.name), " (starts it at boot)"}};
    if (!listen.empty()) enabled.push_back({socketPath(def.name), socketWantsLink(def.name), " (holds its port from boot)"});
    for (const auto& e : enabled) {
        if (!wantsFolderReady(e.link.parent_path(), error)) return ServiceResult::Failed;
        std::filesystem::remove(e.link, ec);
        if (!def.autoStart) continue;
        std::filesystem::create_symlink(e.unit, e.link, ec);
        if (ec) {
            error = "cannot enable " + e.unit.filename().string() + ": " + ec.message();
            return ServiceResult::Failed;
        }
        steps.push_back("linked " + e.link.string() + e.why);
    }
    if (!systemctl({"daemon-reload"}, steps, error)) return ServiceResult::Failed;
    // The port is the service's from now on, not only from its first start.
    if (!listen.empty() && def.autoStart) {
        std::string notStarted;
        if (!systemctl({"start", socketUnit}, steps, notStarted)) {
            steps.push_back("the port " + listen + " is not held yet (" + notStarted + "); it is once " + socketUnit +
                            " starts");
        }
    }
    return ServiceResult::Ok;
}

bool SystemdServiceManager::wantsFolderReady(const std::filesystem::path& folder, std::string& error) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT && ::mkdir(folder.c_str(), 0755) == 0) return true;
        error = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    // Only a folder of its own: a link there would take the boot target's link somewhere else.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        error = folder.string() + " is not a folder (a link or a file was put there); not followed";
        return false;
    }
    if (std::string why; !folderOnlyFor(folder, controlAccounts(), &why)) {
        error = folder.string() + " may be changed by another account (" + why + ")";
        return false;
    }
    return true;
}

ServiceResult SystemdServiceManager::uninstall(const std::string& name, ServiceSteps& steps, std::string& error) {
    if (!isInstalled(name)) return ServiceResult::NotInstalled;
    std::error_code ec;
    const bool socket = std::filesystem::is_regular_file(std::filesystem::symlink_status(socketPath(name), ec));
    // A running instance ends first (and the socket, which would start it again), so nothing keeps
    // running from a unit that is gone.
    std::vector<std::string> stop{"stop", name + ".service"};
    if (socket) stop.insert(stop.begin() + 1, name + ".socket");
    if (!systemctl(stop, steps, error)) return ServiceResult::Failed;
    // A link planted in place of a target's folder is not followed to remove a file elsewhere.
    std::string planted;
    std::vector<std::filesystem::path> files;
    if (wantsFolderReady(wantsLink(name).parent_path(), planted)) files.push_back(wantsLink(name));
    if (socket) {
        const auto link = socketWantsLink(name);
        if (std::filesystem::is_symlink(link, ec) && wantsFolderReady(link.parent_path(), planted)) files.push_back(link);
        files.push_back(socketPath(name));
    }
    files.push_back(environmentPath(name));
    for (const auto& file : files) {
        if (std::filesystem::remove(file, ec)) steps.push_back("removed " + file.string());
    }
    if (!std::filesystem::remove(unitPath(name), ec)) {
        error = "cannot remove " + unitPath(name).string() + ": " + ec.message();
        return ServiceResult::Failed;
    }
    steps.push_back("removed " + unitPath(name).string());
    if (!systemctl({"daemon-reload"}, steps, error)) return ServiceResult::Failed;
    return ServiceResult::Ok;
}

void SyslogEventLog::reportInfo(const std::string& source, const std::string& text) {
    // The identity is taken by pointer and must outlive the log, so keep the last one alive.
    static std::string ident;
    static std::mutex m;
    std::lock_guard lock(m);
    if (ident != source) {
        ident = source;
        ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    }
    ::syslog(LOG_INFO, "%s", text.c_str());
}

}  // namespace platform
