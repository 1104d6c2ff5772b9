// The PC suite's "historyPhone.json", read into the account mirror.
#include <cstdint>
#include <string>

#include "FuzzPlatform.h"
#include "Sqlite3/DatabaseContent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    FUZZ_CHECK(writeFuzzFile(platform.appData() / "tarnbox" / "historyPhone.json", data, size));
    const auto content = DatabaseContent::getInstance();
    content->modify([](DatabaseContent::Record& r) {
        r.historyPhoneId = "before-phone";
        r.historyPadId = "before-pad";
    });
    content->updateHistoryDevice();
    // An id is either kept or replaced by a text from the file, made valid UTF-8 as it is read:
    // each byte of the file becomes at most one replacement character (three bytes).
    const DatabaseContent::Record r = content->snapshot();
    FUZZ_CHECK(r.historyPhoneId == "before-phone" || r.historyPhoneId.size() <= 3 * size);
    FUZZ_CHECK(r.historyPadId == "before-pad" || r.historyPadId.size() <= 3 * size);
    return 0;
}
