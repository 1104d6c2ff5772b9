/*
 * Reads ELF headers and "#!" lines to find which program and loader really run, runs that loader
 * in listing mode, and compares the places it reports with a judged set. The loader's debug text
 * is parsed into folders and files, which unjudgedPlaces then checks against the judged ones.
 * Paths on both sides go through the same normalisation, so two spellings of one place match. The
 * functions share no state; a caller passes one's result to the next.
 */
#include "LoaderLooks.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ChildProcess.h"

namespace platform::testing {
namespace fs = std::filesystem;

std::optional<fs::path> loaderOf(const fs::path& program) {
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header{};
    // The entry size must equal Elf64_Phdr because the loop below steps through the table by that
    // size.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof ph));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return std::nullopt;
        if (ph.p_type != PT_INTERP || ph.p_filesz < 2) continue;
        std::string name(ph.p_filesz, '\0');
        in.seekg(static_cast<std::streamoff>(ph.p_offset));
        if (!in.read(name.data(), static_cast<std::streamsize>(name.size()))) return std::nullopt;
        // The segment's bytes include the terminating NUL; going through c_str() ends the path
        // there.
        return fs::path(name.c_str());
    }
    return std::nullopt;
}

// Follows at most five "#!" lines, so scripts that name each other cannot loop forever. A file
// that cannot be read, or has no interpreter after "#!", is returned as it stands.
fs::path elfRunFor(const fs::path& program) {
    fs::path at = program;
    for (int depth = 0; depth < 5; ++depth) {
        std::ifstream in(at, std::ios::binary);
        std::string line;
        if (!std::getline(in, line) || line.rfind("#!", 0) != 0) return at;
        std::istringstream words(line.substr(2));
        std::string interpreter;
        if (!(words >> interpreter)) return at;
        at = interpreter;
    }
    return at;
}

LoaderLooks loaderLooks(const fs::path& loader, const fs::path& program, const std::vector<std::string>& environment) {
    // With -i, env starts from nothing, so the test's own variables cannot alter the search. Each
    // entry needs its "=", or env would take it for the command to run.
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"LD_DEBUG=libs", loader.string(), "--list", program.string()});
    const RunResult r = runProgram(argv);
    LoaderLooks looks;
    if (!r.exited) {
        looks.error = loader.string() + " --list " + program.string() + " did not end: " + r.err;
        return looks;
    }
    // A library it cannot load (a program in its place, say) ends the listing with an error: where
    // it looked until then is what it says.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        const auto after = [&](const std::string& marker) -> std::optional<std::string> {
            const std::size_t at = line.find(marker);
            if (at == std::string::npos) return std::nullopt;
            std::string value = line.substr(at + marker.size());
            // Cuts the note that follows a tab: "/a:/b", a tab and "(RUNPATH ...)" give "/a:/b".
            // Without a tab the whole rest is kept.
            return value.substr(0, value.find('\t'));
        };
        if (const auto list = after(" search path=")) {
            std::istringstream folders(*list);
            for (std::string folder; std::getline(folders, folder, ':');) looks.folders.emplace_back(folder);
        } else if (const auto cache = after(" search cache=")) {
            looks.files.emplace_back(*cache);
        } else if (const auto file = after(" trying file=")) {
            looks.files.emplace_back(*file);
        }
    }
    if (looks.files.empty() && looks.folders.empty()) looks.error = "the loader told nothing: " + r.err;
    return looks;
}

namespace {

// A path as the test compares it: every link and "." or ".." of the part that exists resolved, no
// trailing "/".
std::string compared(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(text, ec);
    return ec ? text : canonical.string();
}

// Looks at the link itself, so a dangling symlink counts as present.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::vector<std::string> unjudgedPlaces(const LoaderLooks& looks, const platform::JudgedPlaces& judged) {
    std::set<std::string> files, folders;
    for (const fs::path& f : judged.files) files.insert(compared(f));
    for (const fs::path& f : judged.folders) folders.insert(compared(f));
    // Climbs from a missing folder to its nearest existing ancestor. With /opt/x judged and
    // /opt/x/lib missing, /opt/x/lib is covered; were /opt/x/lib there but not judged, the climb
    // would stop at it and fail.
    const auto folderCovered = [&](fs::path at) {
        for (;;) {
            if (folders.count(compared(at)) != 0) return true;
            if (present(at) || at == at.root_path() || at.empty()) return false;
            at = at.parent_path();
        }
    };
    std::vector<std::string> out;
    for (const fs::path& folder : looks.folders) {
        fs::path named = folder;
        // The parent of "/a/b/" is "/a/b", so this only drops the slash.
        if (named.string().size() > 1 && named.string().back() == '/') named = named.parent_path();
        if (!folderCovered(named)) out.push_back("the folder " + folder.string() + " was searched and not judged");
    }
    for (const fs::path& file : looks.files) {
        // A file that exists must itself be judged, even in a judged folder; a missing one needs
        // only its folder covered.
        if (present(file) ? files.count(compared(file)) == 0 : !folderCovered(file.parent_path())) {
            out.push_back("the file " + file.string() + " was tried and not judged");
        }
    }
    return out;
}

}  // namespace platform::testing
