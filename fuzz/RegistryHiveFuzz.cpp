// The emulated registry's hive file: any bytes as HKLM.json, read through the registry interface,
// and a hive that parses written back and read again.
#include <cstdint>
#include <string>
#include <vector>

#include "FileRegistry.h"
#include "FuzzPlatform.h"
#include "platform/registry.h"

namespace {

// Stores the input as a hive file and opens it through the registry emulation. A hive reported as
// corrupt must refuse a change, and the run ends there. Otherwise a bounded walk compares listed
// values with queried ones, then one key is changed and a second reader of the same folder must
// find both the old values and the new one. The order matters: the old values are listed before
// the change, and the second reader is made after it.
std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Depth-first walk over the hive. The count of keys is shared by the whole recursion, so a wide
// hive is cut off as well as a deep one.
struct Walk {
    platform::FileRegistry& reg;
    std::size_t keysSeen = 0;

    void key(const std::string& path, int depth) {
        // The 65th key returns before any registry call.
        if (++keysSeen > 64) return;
        const platform::RegKey k{platform::RegHive::LocalMachine, path};
        std::vector<platform::RegValue> values;
        if (reg.listValues(k, values) == platform::RegStatus::Ok) {
            for (const auto& v : values) {
                platform::RegValue got;
                FUZZ_CHECK(reg.queryValue(k, v.name, v.data.size(), got) == platform::RegStatus::Ok);
                FUZZ_CHECK(got.data == v.data && got.type == v.type);
                if (!v.data.empty()) {
                    // One byte too little room must give MoreData, not a cut value. Empty values
                    // are left out because size() - 1 would wrap round to the largest size_t.
                    FUZZ_CHECK(reg.queryValue(k, v.name, v.data.size() - 1, got) == platform::RegStatus::MoreData);
                }
                if (v.type == platform::RegType::String || v.type == platform::RegType::ExpandString) {
                    (void)platform::regStringFromBytes(v.data);
                }
            }
        }
        // The root is depth 0, so keys at depth 4 still have their values checked but their
        // subkeys are not listed.
        if (depth >= 4) return;
        std::vector<std::string> subKeys;
        if (reg.listSubKeys(k, subKeys) != platform::RegStatus::Ok) return;
        // Children of the root take their bare name, as a leading backslash would make another
        // path: "SOFTWARE", then "SOFTWARE\fuzz".
        for (const auto& s : subKeys) key(path.empty() ? s : path + "\\" + s, depth + 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    const std::filesystem::path dir = platform.stateDir() / "fuzz-registry";
    std::filesystem::create_directories(dir);
    FUZZ_CHECK(writeFuzzFile(dir / "HKLM.json", data, size));

    bool reported = false;
    platform::FileRegistry reg(dir, "fuzzuser", [&](const std::string&) { reported = true; });
    const platform::RegKey root{platform::RegHive::LocalMachine, ""};
    const platform::RegStatus rootStatus = reg.keyExists(root);
    if (rootStatus == platform::RegStatus::Corrupt) {
        FUZZ_CHECK(reported);
        // A corrupt hive is never overwritten.
        const platform::RegKey k{platform::RegHive::LocalMachine, "SOFTWARE\\fuzz"};
        FUZZ_CHECK(reg.createKey(k) == platform::RegStatus::Corrupt);
        return 0;
    }
    FUZZ_CHECK(rootStatus == platform::RegStatus::Ok);
    Walk{reg}.key("", 0);

    // Written back (a change rewrites the whole hive) and read by a fresh reader, every value
    // listed before is still there.
    const platform::RegKey mark{platform::RegHive::LocalMachine, "SOFTWARE\\fuzz"};
    std::vector<platform::RegValue> before;
    // The input may already hold this key; if not, there are no old values to compare later.
    const bool hadKey = reg.listValues(mark, before) == platform::RegStatus::Ok;
    FUZZ_CHECK(reg.createKey(mark) == platform::RegStatus::Ok);
    const std::vector<std::uint8_t> word{1, 0, 0, 0};
    FUZZ_CHECK(reg.setValue(mark, "FuzzMark", platform::RegType::Dword, word) == platform::RegStatus::Ok);
    platform::FileRegistry again(dir, "fuzzuser");
    std::vector<platform::RegValue> after;
    FUZZ_CHECK(again.listValues(mark, after) == platform::RegStatus::Ok);
    if (hadKey) {
        for (const auto& v : before) {
            platform::RegValue got;
            // Names are compared without ASCII case, so a "FUZZMARK" from the input also counts as
            // overwritten and may differ from its old data.
            if (lowerAscii(v.name) == "fuzzmark") continue;  // replaced by the change
            FUZZ_CHECK(again.queryValue(mark, v.name, v.data.size(), got) == platform::RegStatus::Ok);
            FUZZ_CHECK(got.data == v.data && got.type == v.type);
        }
    }
    platform::RegValue got;
    FUZZ_CHECK(again.queryValue(mark, "FuzzMark", 4, got) == platform::RegStatus::Ok && got.data == word);
    return 0;
}
