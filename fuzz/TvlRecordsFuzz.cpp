// The JSON texts of the classic Bluetooth exchange as a phone may send them: the network-share
// record (connection request and result) and the version record. A read never raises; what it
// accepts writes back and reads again to the same record; a refusal says why without quoting the
// phone's text.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BluetoothRfcommConnect/ShareNetworkInfo.h"
#include "BluetoothRfcommConnect/VersionInfo.h"
#include "FuzzPlatform.h"

namespace {

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The two forms of a refusal: a text that is not JSON (by position only) or a key of the wrong type.
bool isRefusal(const std::string& error) {
    if (startsWith(error, "not a JSON text (")) return true;
    for (const char* key : {"hostname", "ssid", "psk", "phone_ip", "connect_from", "username", "mac", "host_id",
                            "open_id", "token", "connectionType", "openid_verify", "extra_info"}) {
        if (startsWith(error, std::string("\"") + key + "\": [json.exception.")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ShareNetworkInfo record;
    record.connect_mode = "ap";  // never read: it must survive every read
    std::string error;
    if (ShareNetworkInfo::fromJsonText(text, record, error)) {
        FUZZ_CHECK(record.connect_mode == "ap");
        std::string written;
        FUZZ_CHECK(record.toJsonText(written, error));
        FUZZ_CHECK(nlohmann::json::parse(written).size() == 14);
        ShareNetworkInfo again;
        again.connect_mode = "ap";
        FUZZ_CHECK(ShareNetworkInfo::fromJsonText(written, again, error));
        FUZZ_CHECK(again == record);
    } else {
        FUZZ_CHECK(isRefusal(error));
        FUZZ_CHECK(record.connect_mode == "ap");
    }

    const VersionInfo untouched{-5, -5, -5, -5};
    VersionInfo version = untouched;
    error.clear();
    if (VersionInfo::fromJsonText(text, version, error)) {
        VersionInfo again;
        FUZZ_CHECK(VersionInfo::fromJsonText(version.toJsonText(), again, error));
        FUZZ_CHECK(again == version);
    } else {
        FUZZ_CHECK(version == untouched);
        bool named = startsWith(error, "not a JSON text (") ||
                     startsWith(error, "not a JSON object but ");
        for (const char* key : {"min", "max", "appsource", "version"}) {
            named = named || error == std::string("\"") + key + "\" is missing" ||
                    startsWith(error, std::string("\"") + key + "\": [json.exception.");
        }
        FUZZ_CHECK(named);
    }
    return 0;
}
