#include "BluetoothAdvertisement/DataBuilderV1.h"

#include <algorithm>
#include <vector>

#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "Utils/RegistryRead.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/utf.h"

namespace {

// The product client's "InstPath" read as wide text into a 254-byte buffer; the registry's
// 32-bit view on x64 and Itanium, the native one elsewhere.
constexpr std::size_t kKapoInstPathBytes = 254;

constexpr platform::RegView kapoView() {
#if defined(__x86_64__) || defined(__ia64__)
    return platform::RegView::Wow64_32;
#else
    return platform::RegView::Native;
#endif
}

bool kapoInstalled() {
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\kapo", kapoView()};
    return osko::registry::queryWide(key, "InstPath", kKapoInstPathBytes).has_value();
}

// The PC suite's "InstPath" read narrow into 128 bytes, 32-bit view.
bool tarnboxInstalled() {
    std::string path, folder;
    return osko::Utils::getTarnboxInstallPath(path, folder);
}

// A text copied into a 6-byte field: whole when it fits, else its first three and last three bytes.
std::array<std::uint8_t, 6> headAndTail(const std::string& text) {
    std::array<std::uint8_t, 6> field{};
    if (text.size() <= field.size()) {
        std::copy(text.begin(), text.end(), field.begin());
    } else {
        std::copy_n(text.begin(), 3, field.begin());
        std::copy_n(text.end() - 3, 3, field.begin() + 3);
    }
    return field;
}

}  // namespace

std::shared_ptr<DataWriter> DataBuilderV1::createWriter() { return std::make_shared<DataWriter>(); }

std::array<std::uint8_t, 6> DataBuilderV1::computerNameField(const std::optional<std::string>& systemName,
                                                             bool& abbreviated) {
    abbreviated = false;
    std::optional<std::u16string> wide;
    if (systemName) wide = platform::utf::utf8ToUtf16(*systemName);
    // A name that does not fit the system's buffer is a failed call, as it is there.
    if (!systemName || systemName->empty() || (wide && wide->size() >= kComputerNameUnits)) {
        return headAndTail(kDisplayName);
    }
    // Not convertible: the field stays empty.
    if (!wide) return {};
    // From six bytes on the field is marked abbreviated, even when six bytes fit whole. The cut is
    // by bytes: the phones make good a character cut in two.
    abbreviated = systemName->size() >= 6;
    return headAndTail(*systemName);
}

std::array<std::uint8_t, 6> DataBuilderV1::accountField(std::string account, bool& abbreviated) {
    abbreviated = account.size() > 6;
    if (abbreviated) osko::Utils::abbreviate(3, 3, account, false);
    std::array<std::uint8_t, 6> field{};
    std::copy_n(account.begin(), std::min(account.size(), field.size()), field.begin());
    return field;
}

std::shared_ptr<DataWriter> DataBuilderV1::buildData() {
    auto writer = createWriter();
    std::vector<std::uint8_t> address;
    if (!osko::Utils::getRfcommAddress(address) || address.size() != 6) return nullptr;
    deviceId_ = osko::Utils::bytesToHex(address.data(), address.size());

    writer->writeByte(kFormat);
    std::uint8_t version = kVersion;
    if (kapoInstalled()) version |= kKapoInstalled;
    if (tarnboxInstalled()) version |= kTarnboxInstalled;

    std::optional<std::string> hostName;
    if (platform::isInstalled()) {
        std::string name;
        if (platform::current().systemInfo.hostName(name)) hostName = std::move(name);
    }
    bool nameAbbreviated = false;
    const auto name = computerNameField(hostName, nameAbbreviated);
    if (nameAbbreviated) version |= kNameAbbreviated;

    const DatabaseContent::Record account = DatabaseContent::getInstance()->snapshot();
    std::array<std::uint8_t, 4> hash{};
    if (!account.openId.empty()) osko::Utils::sha256Hex(account.openId, hash);
    bool accountAbbreviated = false;
    const auto accountBytes = accountField(account.account, accountAbbreviated);
    if (accountAbbreviated) version |= kAccountAbbreviated;

    writer->writeByte(version);
    writer->writeByte(kMaskPc);
    writer->writeBytes(address);
    writer->writeBytes(name);
    writer->writeBytes(hash);
    writer->writeBytes(accountBytes);
    writer->writeByte(0x00);
    writer->writeByte(0x00);
    return writer;
}

std::string DataBuilderV1::getData(const std::string& key) {
    if (key == "deviceId") return deviceId_;
    OSKO_LOG(2, "request %s, return NULL!", key.c_str());
    return std::string();
}
