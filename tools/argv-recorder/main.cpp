// argv-recorder: a stand-in for the programs the service starts in the user's session. It writes
// how it was started as JSON to the file named by ARGV_RECORDER_OUT (or, when that names a
// folder, to "<folder>/<program file name>.json"):
//   {"argv": [...], "cwd": "...", "env": {"NAME": "value", ...}, "exe": "...", "pid": n,
//    "uid": n, "gid": n, "groups": [n, ...]}
// (written to a temporary file and renamed, so a reader never sees half of it; an earlier record
// of that name is removed first). Then, when
// ARGV_RECORDER_HOLD names a file, it stays running until that file exists (at most
// ARGV_RECORDER_HOLD_MS, default 60000 ms). It exits with ARGV_RECORDER_EXIT (default 0).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

namespace {

long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end && *end == '\0') ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json record;
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    std::error_code ec;
    record["cwd"] = std::filesystem::current_path(ec).string();
    record["exe"] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    record["pid"] = static_cast<long>(::getpid());
    record["uid"] = static_cast<unsigned long>(::getuid());
    record["gid"] = static_cast<unsigned long>(::getgid());
    record["groups"] = nlohmann::json::array();
    {
        gid_t groups[256];
        const int n = ::getgroups(256, groups);
        for (int i = 0; i < n; ++i) record["groups"].push_back(static_cast<unsigned long>(groups[i]));
    }
    record["env"] = nlohmann::json::object();
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) record["env"][std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }

    if (const char* outEnv = std::getenv("ARGV_RECORDER_OUT"); outEnv && *outEnv) {
        // A folder gets one record per program, named after the program's file.
        std::string out = outEnv;
        if (std::filesystem::is_directory(out, ec)) {
            out = (std::filesystem::path(out) / (std::filesystem::path(argv[0]).filename().string() + ".json")).string();
        }
        const std::string tmp = out + ".tmp." + std::to_string(::getpid());
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (!f) return 3;
        }
        // A rename over an earlier record makes ext4 write the new file's data out first (its
        // guard for files replaced by rename), which on a busy disk took seconds and held up
        // whoever waited for this program's end: the earlier record goes first. A reader still
        // never sees half a record.
        std::filesystem::remove(out, ec);
        std::filesystem::rename(tmp, out, ec);
        if (ec) return 3;
    }

    if (const char* hold = std::getenv("ARGV_RECORDER_HOLD"); hold && *hold) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(envNumber("ARGV_RECORDER_HOLD_MS", 60000));
        while (!std::filesystem::exists(hold, ec) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return static_cast<int>(envNumber("ARGV_RECORDER_EXIT", 0));
}
