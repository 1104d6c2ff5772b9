#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/safe_files.h"

namespace platform::judging {

// Why the program judged (`file` its descriptor, `path` its real path) is not to be run: what the
// kernel and the loader would load for it, running with `environment` (nullptr: this process's),
// or a place the loader would look, is another account's choice, or is of a form the model does
// not read; empty when nothing is. What was judged lands in `judged` when given.
std::string refusedLoads(int file, const std::filesystem::path& path, const Accounts& accounts,
                         const std::vector<std::string>* environment, JudgedPlaces* judged);

}  // namespace platform::judging
