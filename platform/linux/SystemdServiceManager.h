#pragma once

#include <filesystem>

#include "platform/service_host.h"

namespace platform {

// Installs services as systemd unit files in one folder (HARBO_SYSTEMD_DIR). The unit restarts
// the service after an unexpected end and carries the HARBO_* settings in effect at install time,
// so the installed service runs on the same machine state.
class SystemdServiceManager final : public IServiceManager {
public:
    explicit SystemdServiceManager(std::filesystem::path unitDir) : unitDir_(std::move(unitDir)) {}

    bool isInstalled(const std::string& name) override;
    ServiceResult install(const ServiceDefinition& def, std::string& error) override;
    ServiceResult uninstall(const std::string& name, std::string& error) override;

    std::filesystem::path unitPath(const std::string& name) const { return unitDir_ / (name + ".service"); }

private:
    std::filesystem::path unitDir_;
};

class SyslogEventLog final : public IEventLog {
public:
    void reportInfo(const std::string& source, const std::string& text) override;
};

}  // namespace platform
