#include "Utils/SafeDailyFileSink.h"

#include <spdlog/sinks/daily_file_sink.h>

namespace osko {

SafeDailyFileSink::SafeDailyFileSink(std::filesystem::path base, const std::filesystem::path& relativeFile,
                                     platform::BaseLinks links)
    : harbo::DailyFileSink(
          std::move(base),
          [relativeFile](const std::tm& date) {
              return relativeFile.parent_path() /
                     spdlog::sinks::daily_filename_calculator::calc_filename(relativeFile.filename().string(), date);
          },
          links) {}

}  // namespace osko
