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
    // An id is either kept or replaced by a text from the file.
    const DatabaseContent::Record r = content->snapshot();
    FUZZ_CHECK(r.historyPhoneId == "before-phone" || r.historyPhoneId.size() <= size);
    FUZZ_CHECK(r.historyPadId == "before-pad" || r.historyPadId.size() <= size);
    return 0;
}
