#include "Utils/SafeDailyFileSink.h"

#include <spdlog/sinks/daily_file_sink.h>

namespace osko {
namespace {

// The file of a date: the relative file's name with the date put in, in the same folder.
harbo::DailyFileSink::Namer datedNames(const std::filesystem::path& relativeFile) {
    return [relativeFile](const std::tm& date) {
        return relativeFile.parent_path() /
               spdlog::sinks::daily_filename_calculator::calc_filename(relativeFile.filename().string(), date);
    };
}

}  // namespace

SafeDailyFileSink::SafeDailyFileSink(std::filesystem::path base, const std::filesystem::path& relativeFile,
                                     platform::BaseLinks links)
    : harbo::DailyFileSink(std::move(base), datedNames(relativeFile), links) {}

SafeDailyFileSink::SafeDailyFileSink(int folder, std::filesystem::path shown, const std::string& fileName)
    : harbo::DailyFileSink(folder, std::move(shown), datedNames(fileName)) {}

}  // namespace osko
