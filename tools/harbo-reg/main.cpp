// harbo-reg: reads and writes the emulated registry under HARBO_STATE_DIR, in the manner of reg.exe.
//
//   harbo-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/reg:32 | /reg:64] [/f]
//   harbo-reg query  KEY [/v NAME | /ve] [/reg:32 | /reg:64]
//   harbo-reg delete KEY [/v NAME | /ve | /va] [/reg:32 | /reg:64] [/f]
//
// KEY is written like HKLM\SOFTWARE\tarnbox (HKLM, HKCU, HKCR, HKU or their long forms).
// TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_DWORD (decimal or 0x hex) or REG_BINARY (hex digits).
// A state folder that another account could change is refused (exit 1, one line), as harboService
// refuses it; a missing one is made (0700).

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformHost.h"
#include "platform/safe_files.h"
#include "platform/settings.h"

using namespace platform;

namespace {

// Folds ASCII letters only, whatever the locale. The callers fold a copy for comparison, so key
// paths, value names and data keep the case they were typed in.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// One parsed command line, filled by main before any registry access. An unset valueName means no
// single value was chosen, an empty one means the default value (/ve), and other text names a
// value. typeGiven and dataGiven record that /t or /d was present, which the defaults of type and
// data cannot show.
struct Args {
    std::string verb;
    RegKey key;
    std::string hiveName;
    std::optional<std::string> valueName;  // set by /v or /ve
    bool allValues = false;                // /va
    RegType type = RegType::String;
    bool typeGiven = false;
    std::string data;
    bool dataGiven = false;
    bool force = false;
};

// Exit code 2 marks a command that was not accepted; fail() and a declined prompt give 1.
int usage(const char* msg) {
    std::fprintf(stderr, "ERROR: %s\n", msg);
    std::fprintf(stderr,
                 "usage: harbo-reg add KEY [/v NAME|/ve] [/t TYPE] [/d DATA] [/reg:32|/reg:64] [/f]\n"
                 "       harbo-reg query KEY [/v NAME|/ve] [/reg:32|/reg:64]\n"
                 "       harbo-reg delete KEY [/v NAME|/ve|/va] [/reg:32|/reg:64] [/f]\n");
    return 2;
}

// Splits at the first backslash: HKLM\SOFTWARE\tarnbox gives the root HKLM and the path
// SOFTWARE\tarnbox. Without a backslash the whole text is the root and the path stays empty, which
// means the hive itself. On false a.key.path has already been overwritten.
bool parseKey(const std::string& text, Args& a) {
    const auto slash = text.find('\\');
    const std::string root = upper(text.substr(0, slash));
    a.key.path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
        a.key.hive = RegHive::LocalMachine;
        a.hiveName = "HKEY_LOCAL_MACHINE";
    } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
        a.key.hive = RegHive::CurrentUser;
        a.hiveName = "HKEY_CURRENT_USER";
    } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
        a.key.hive = RegHive::ClassesRoot;
        a.hiveName = "HKEY_CLASSES_ROOT";
    } else if (root == "HKU" || root == "HKEY_USERS") {
        a.key.hive = RegHive::Users;
        a.hiveName = "HKEY_USERS";
    } else {
        return false;
    }
    return true;
}

bool parseType(const std::string& t, RegType& out) {
    const std::string u = upper(t);
    if (u == "REG_SZ") out = RegType::String;
    else if (u == "REG_EXPAND_SZ") out = RegType::ExpandString;
    else if (u == "REG_DWORD") out = RegType::Dword;
    else if (u == "REG_BINARY") out = RegType::Binary;
    else return false;
    return true;
}

// Turns the text of /d into the bytes to store for a.type. On false, error holds the message and
// out may be partly filled, so it must not be used.
bool encodeData(const Args& a, std::vector<std::uint8_t>& out, std::string& error) {
    switch (a.type) {
        case RegType::String:
        case RegType::ExpandString: out = regStringBytes(a.data); return true;
        case RegType::Dword: {
            // A missing /d stores 0, but an explicitly empty one fails, because stoull throws on
            // an empty string.
            const std::string d = a.dataGiven ? a.data : "0";
            try {
                std::size_t used = 0;
                // The prefix counts only with something behind it. A bare 0x is read as decimal,
                // where stoull stops after the 0 and the length check below refuses it.
                const bool hex = d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X');
                const unsigned long long v = std::stoull(hex ? d.substr(2) : d, &used, hex ? 16 : 10);
                // stoull stops quietly at the first character it cannot use, so used must cover
                // the whole text: 12z gives 2 of 3 and is refused, while 0x1 passes with 1, equal
                // to 3 - 2. 4294967296 is one above the 32-bit range. The minus test is needed
                // because stoull wraps negative input: -18446744073709551615 would come out as 1.
                if (used != d.size() - (hex ? 2 : 0) || v > 0xFFFFFFFFull || d[0] == '-') throw std::out_of_range(d);
                out = regDwordBytes(static_cast<std::uint32_t>(v));
                return true;
            } catch (const std::exception&) {
                error = "Invalid REG_DWORD data '" + d + "'";
                return false;
            }
        }
        case RegType::Binary: {
            // Two digits make one byte, so 00ff10 becomes 00, ff and 10. Empty data has an even
            // length and gives an empty value.
            if (a.data.size() % 2 != 0) {
                error = "REG_BINARY data needs an even number of hex digits";
                return false;
            }
            out.clear();
            for (std::size_t i = 0; i < a.data.size(); i += 2) {
                try {
                    std::size_t used = 0;
                    const int b = std::stoi(a.data.substr(i, 2), &used, 16);
                    // Without this check 1z would be stored as 01, since stoi stops at the z
                    // without an error.
                    if (used != 2) throw std::invalid_argument("hex");
                    out.push_back(static_cast<std::uint8_t>(b));
                } catch (const std::exception&) {
                    error = "Invalid REG_BINARY data '" + a.data + "'";
                    return false;
                }
            }
            return true;
        }
        default: error = "unsupported type"; return false;
    }
}

std::string renderData(const RegValue& v) {
    switch (v.type) {
        case RegType::String:
        case RegType::ExpandString: return regStringFromBytes(v.data);
        case RegType::Dword: {
            std::uint32_t d = 0;
            if (regDwordFromBytes(v.data, d)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "0x%x", d);
                return buf;
            }
            // A REG_DWORD whose bytes do not convert is shown as raw hex, like binary data, so the
            // user still sees what is stored.
            [[fallthrough]];
        }
        default: {
            std::string out;
            char buf[3];
            for (std::uint8_t b : v.data) {
                std::snprintf(buf, sizeof buf, "%02X", b);
                out += buf;
            }
            return out;
        }
    }
}

void printValue(const RegValue& v) {
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), toString(v.type),
                renderData(v).c_str());
}

// Only y or yes, in either case, agrees; an empty line, other text or the end of input declines. A
// script without /f and without input therefore gets a refusal, not a hang.
bool confirm(const std::string& question) {
    std::printf("%s (Yes/No)? ", question.c_str());
    // The prompt has no newline, so it is flushed to appear before the read blocks.
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    const std::string u = upper(answer);
    return u == "Y" || u == "YES";
}

int fail(RegStatus st) {
    if (st == RegStatus::NotFound) {
        std::fprintf(stderr, "ERROR: The system was unable to find the specified registry key or value.\n");
    } else {
        std::fprintf(stderr, "ERROR: %s\n", toString(st));
    }
    return 1;
}

int doAdd(IRegistry& reg, const Args& a) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    // Data is encoded before createKey, so a malformed /d leaves no new key behind. Without a
    // value name the command only creates the key.
    if (a.valueName && !encodeData(a, bytes, error)) return usage(error.c_str());
    if (auto st = reg.createKey(a.key); st != RegStatus::Ok) return fail(st);
    if (a.valueName) {
        RegValue existing;
        // The prompt comes only when the value can be read; after a failed lookup setValue is
        // tried and its own status decides the outcome. With /f the lookup is skipped too.
        if (!a.force && reg.queryValue(a.key, *a.valueName, SIZE_MAX, existing) == RegStatus::Ok &&
            !confirm("Value " + (a.valueName->empty() ? std::string("(Default)") : *a.valueName) +
                     " exists, overwrite")) {
            std::printf("The operation was cancelled.\n");
            return 1;
        }
        if (auto st = reg.setValue(a.key, *a.valueName, a.type, bytes); st != RegStatus::Ok) return fail(st);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
}

int doQuery(IRegistry& reg, const Args& a) {
    // effectiveRegPath shows where the view leads: SOFTWARE\tarnbox with /reg:32 prints as
    // SOFTWARE\WOW6432Node\tarnbox. A bare hive gets no trailing backslash.
    const std::string shown = a.hiveName + (a.key.path.empty() ? "" : "\\" + effectiveRegPath(a.key));
    if (a.valueName) {
        RegValue v;
        if (auto st = reg.queryValue(a.key, *a.valueName, SIZE_MAX, v); st != RegStatus::Ok) return fail(st);
        std::printf("\n%s\n", shown.c_str());
        printValue(v);
        std::printf("\n");
        return 0;
    }
    std::vector<RegValue> values;
    std::vector<std::string> subkeys;
    // Both lists are fetched before anything is printed, so a failure leaves no half listing on
    // standard output.
    if (auto st = reg.listValues(a.key, values); st != RegStatus::Ok) return fail(st);
    if (auto st = reg.listSubKeys(a.key, subkeys); st != RegStatus::Ok) return fail(st);
    std::printf("\n%s\n", shown.c_str());
    for (const auto& v : values) printValue(v);
    std::printf("\n");
    for (const auto& s : subkeys) std::printf("%s\\%s\n", shown.c_str(), s.c_str());
    return 0;
}

// Takes the narrowest target given: a named value goes before /va, and the key itself is deleted
// only when neither was given.
int doDelete(IRegistry& reg, const Args& a) {
    if (a.valueName) {
        if (!a.force && !confirm("Delete the registry value " + *a.valueName)) {
            std::printf("The operation was cancelled.\n");
            return 1;
        }
        if (auto st = reg.deleteValue(a.key, *a.valueName); st != RegStatus::Ok) return fail(st);
    } else if (a.allValues) {
        std::vector<RegValue> values;
        // Listing first lets a key that cannot be listed fail without a prompt, and gives the loop
        // its own copy of the names while values disappear.
        if (auto st = reg.listValues(a.key, values); st != RegStatus::Ok) return fail(st);
        if (!a.force && !confirm("Delete all values under the registry key " + a.key.path)) {
            std::printf("The operation was cancelled.\n");
            return 1;
        }
        for (const auto& v : values) {
            // The first failure ends the loop; values deleted before it stay deleted.
            if (auto st = reg.deleteValue(a.key, v.name); st != RegStatus::Ok) return fail(st);
        }
    } else {
        if (!a.force && !confirm("Permanently delete the registry key " + a.key.path)) {
            std::printf("The operation was cancelled.\n");
            return 1;
        }
        if (auto st = reg.deleteKey(a.key); st != RegStatus::Ok) return fail(st);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage("Invalid syntax.");
    Args a;
    a.verb = upper(argv[1]);
    if (a.verb != "ADD" && a.verb != "QUERY" && a.verb != "DELETE") return usage("Invalid operation.");
    if (!parseKey(argv[2], a)) return usage("Invalid key name.");
    for (int i = 3; i < argc; ++i) {
        const std::string opt = upper(argv[i]);
        const bool hasNext = i + 1 < argc;
        // The next argument is taken whatever it looks like, so "/v /f" names a value "/f" and
        // does not set force. As the last argument, /v falls through to the invalid option branch.
        if (opt == "/V" && hasNext) {
            a.valueName = argv[++i];
        } else if (opt == "/VE") {
            a.valueName = std::string();
        } else if (opt == "/VA") {
            a.allValues = true;
        } else if (opt == "/T" && hasNext) {
            if (!parseType(argv[++i], a.type)) return usage("Invalid type.");
            a.typeGiven = true;
        } else if (opt == "/D" && hasNext) {
            a.data = argv[++i];
            a.dataGiven = true;
        } else if (opt == "/F") {
            a.force = true;
        } else if (opt == "/REG:32") {
            a.key.view = RegView::Wow64_32;
        } else if (opt == "/REG:64") {
            a.key.view = RegView::Wow64_64;
        } else {
            return usage(("Invalid option " + std::string(argv[i])).c_str());
        }
    }
    // Checked after the loop because the options may come in any order.
    if (a.verb != "ADD" && (a.typeGiven || a.dataGiven)) return usage("/t and /d belong to add.");
    if (a.verb == "ADD" && !a.valueName && (a.typeGiven || a.dataGiven)) return usage("/t and /d need /v or /ve.");

    std::string error;
    auto settings = Settings::fromEnvironment(error);
    if (!settings) return usage(error.c_str());
    // The registry names the programs the service starts and the folders it trusts: it is read
    // and written only in a state folder that no account but this one and root can change, judged
    // as harboService judges it, before anything is made there.
    if (const std::string refused = refusedStateFolder(settings->stateDir); !refused.empty()) {
        std::fprintf(stderr, "harbo-reg: %s\n", settingsLine(refused).c_str());
        return 1;
    }
    // The registry needs no system service: the tool stays off the system bus.
    settings->systemServices = false;
    settings->systemWifi = false;
    PlatformHost host(*settings);
    IRegistry& reg = host.install().registry;
    if (a.verb == "ADD") return doAdd(reg, a);
    if (a.verb == "QUERY") return doQuery(reg, a);
    // The verb was checked at the start, so only DELETE is left here.
    return doDelete(reg, a);
}
