#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry.h"

namespace platform {

// The registry emulated by one JSON file per hive under a folder:
//   HKLM.json, HKCR.json and users/<name>.json (HKEY_USERS\<name>; HKCU is the current user's).
// Writes go to a temporary file that is synced and renamed over the hive (mode 0600) while an
// exclusive lock on "<hive>.lock" is held, so writers in several processes never lose each
// other's values. A hive file that cannot be read is reported once and never overwritten.
class FileRegistry final : public IRegistry {
public:
    using Reporter = std::function<void(const std::string&)>;
    FileRegistry(std::filesystem::path dir, std::string currentUser, Reporter reporter = {});
    ~FileRegistry() override;

    RegStatus createKey(const RegKey& key) override;
    RegStatus keyExists(const RegKey& key) override;
    RegStatus deleteKey(const RegKey& key) override;
    RegStatus queryValue(const RegKey& key, std::string_view name, std::size_t maxBytes, RegValue& out) override;
    RegStatus setValue(const RegKey& key, std::string_view name, RegType type,
                       std::span<const std::uint8_t> data) override;
    RegStatus deleteValue(const RegKey& key, std::string_view name) override;
    RegStatus listValues(const RegKey& key, std::vector<RegValue>& out) override;
    RegStatus listSubKeys(const RegKey& key, std::vector<std::string>& out) override;

    struct Hive;  // one file and its cached contents

private:
    struct Located;
    RegStatus locate(const RegKey& key, Located& out);
    Hive& hiveFor(const std::filesystem::path& file);

    std::filesystem::path dir_;
    std::string currentUser_;
    Reporter reporter_;
    std::mutex hivesMutex_;
    std::map<std::filesystem::path, std::unique_ptr<Hive>> hives_;
};

}  // namespace platform
