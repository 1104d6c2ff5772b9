#pragma once

// What this machine's dynamic loader says it does in mapping a program's libraries: the places it
// looks and the files it tries, to hold the program rule's model of the loader to the loader.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/safe_files.h"

namespace platform::testing {

struct LoaderLooks {
    std::vector<std::filesystem::path> folders;  // every folder of every search path it went through
    std::vector<std::filesystem::path> files;    // its cache, and every file it tried
    std::string error;                           // why it could not be asked; empty when it was
};

// The loader an ELF program names (its PT_INTERP); nullopt for a file that is not a 64-bit ELF
// program or names none.
std::optional<std::filesystem::path> loaderOf(const std::filesystem::path& program);

// The ELF program the kernel runs for `program`: itself, or the interpreter its "#!" line names
// (that one's own, as deep as it goes).
std::filesystem::path elfRunFor(const std::filesystem::path& program);

// Asks `loader` to map the libraries of `program` without running their code (its "--list" mode),
// telling where it looks (LD_DEBUG=libs), with exactly the "NAME=value" entries of `environment`;
// where it stops at a library it cannot load, what it said until then.
LoaderLooks loaderLooks(const std::filesystem::path& loader, const std::filesystem::path& program,
                        const std::vector<std::string>& environment);

// Each place of `looks` that `judged` leaves out, a line each: a file that exists and is not among
// the files judged; a folder, or the folder of a file that does not exist, that is neither judged
// nor missing below a folder judged (the deepest folder of its path that exists judged, or a place
// the judge judged where a folder would be made).
std::vector<std::string> unjudgedPlaces(const LoaderLooks& looks, const platform::JudgedPlaces& judged);

}  // namespace platform::testing
