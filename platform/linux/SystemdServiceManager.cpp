#include "SystemdServiceManager.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace platform {
namespace {

// A word of an ExecStart line or an Environment assignment, in systemd's double-quoted form.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '%') {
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

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    }
    return name[0] != '.';
}

}  // namespace

bool SystemdServiceManager::isInstalled(const std::string& name) {
    std::error_code ec;
    return validName(name) && std::filesystem::is_regular_file(unitPath(name), ec);
}

ServiceResult SystemdServiceManager::install(const ServiceDefinition& def, std::string& error) {
    if (!validName(def.name)) {
        error = "invalid service name";
        return ServiceResult::Failed;
    }
    std::map<std::string, std::string> settings;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq && std::strncmp(*e, "HARBO_", 6) == 0) settings[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    std::ostringstream unit;
    unit << "[Unit]\nDescription=" << def.name << "\nAfter=network.target\n\n[Service]\nType=simple\nExecStart="
         << quoted(std::filesystem::absolute(def.executable).string());
    for (const auto& a : def.arguments) unit << ' ' << quoted(a);
    unit << "\nRestart=on-failure\nRestartSec=" << def.restartDelayMs << "ms\n";
    for (const auto& [k, v] : settings) unit << "Environment=" << quoted(k + "=" + v) << "\n";
    unit << "\n[Install]\nWantedBy=" << (def.autoStart ? "multi-user.target" : "") << "\n";

    std::error_code ec;
    std::filesystem::create_directories(unitDir_, ec);
    const auto path = unitPath(def.name);
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << unit.str();
        out.flush();
        if (!out) {
            error = "cannot write " + tmp;
            std::filesystem::remove(tmp, ec);
            return ServiceResult::Failed;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        error = "cannot install " + path.string() + ": " + ec.message();
        std::filesystem::remove(tmp, ec);
        return ServiceResult::Failed;
    }
    return ServiceResult::Ok;
}

ServiceResult SystemdServiceManager::uninstall(const std::string& name, std::string& error) {
    if (!isInstalled(name)) return ServiceResult::NotInstalled;
    std::error_code ec;
    if (!std::filesystem::remove(unitPath(name), ec)) {
        error = "cannot remove " + unitPath(name).string() + ": " + ec.message();
        return ServiceResult::Failed;
    }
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
