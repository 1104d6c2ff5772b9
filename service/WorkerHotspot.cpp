#include <random>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "Utils/LogMacros.h"
#include "Worker.h"

namespace {

// Two capital letters A to Z, chosen uniformly.
void appendRandomCapitals(std::string& text) {
    std::random_device rd;
    std::uniform_int_distribution<int> letter(0, 25);
    for (int i = 0; i < 2; ++i) text.push_back(static_cast<char>('A' + letter(rd)));
}

}  // namespace

namespace osko {

void Worker::getBleOskoApSsid() {
    const std::string name = deviceName();
    std::string middle = "123456";
    if (name.size() >= 3) {
        // The last three bytes as they are, even when they split a character.
        const auto* tail = reinterpret_cast<const std::uint8_t*>(name.data() + name.size() - 3);
        middle = Utils::bytesToHex(tail, 3);
    }
    std::string ssid = "osko_" + middle + "_";
    appendRandomCapitals(ssid);
    std::string password;
    {
        std::lock_guard lock(m_identityMutex);
        m_apSsid = ssid;
        password = m_apPassword;
    }
    auto ap = ApShare::getInstance();
    ap->setRequested(ssid, password);
    OSKO_LOG(2, "[getBleApSsid] get osko AP ssid: %s", ssid.c_str());
}

}  // namespace osko
