#include "BluetoothAdvertisement/AdvertisementSection.h"

#include "Constants.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/Utils.h"

AdvertisementSection::AdvertisementSection(int length, const std::uint8_t* bytes)
    : bytes_(bytes), size_(bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0) {}

std::string AdvertisementSection::bytes(std::size_t offset, std::size_t count) const {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(at(offset + i));
    return out;
}

bool AdvertisementSection::beginsWithMakerId() const {
    return size_ >= 2 && at(0) == (BleCompany::MAKER_ID & 0xFF) && at(1) == (BleCompany::MAKER_ID >> 8);
}

std::string AdvertisementSection::upToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string AdvertisementSection::hexOf(const std::uint8_t* bytes, std::size_t count) {
    return osko::Utils::bytesToHex(bytes, count);
}

std::string AdvertisementSection::openIdFromHash(const std::array<std::uint8_t, 4>& hash) {
    return hash[0] != 0 ? hex(hash) : std::string();
}

bool AdvertisementSection::isPcAccountHash(const std::array<std::uint8_t, 4>& hash) {
    if (hash[0] == 0) return false;
    // Only an account the service has loaded counts; a released account object is not re-created.
    if (!DatabaseContent::hasInstance()) return false;
    const DatabaseContent::Record pc = DatabaseContent::getInstance()->snapshot();
    // Nobody signed in: the stored hash is then that of the empty open id, which is no account.
    if (pc.openId.empty()) return false;
    return pc.accountHash[0] != 0 && pc.accountHash == hash;
}
