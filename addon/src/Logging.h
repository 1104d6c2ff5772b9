#pragma once

#include <unistd.h>

#include <string>

// The add-on's log: daily files "<logDir>/mirror_YYYYMMDD.log" plus standard output, one line per
// record as "2026-01-02 03:04:05.678 INFO [pid:File.cpp:42] text " (date, milliseconds, level,
// process id, source file, line, text). Set up at every drag with the folder the front end names.
namespace dropwell {

enum class LogLevel { Debug, Info, Warn, Error };

// Sets up logging into logDir. As before, once a set-up succeeded the next ones keep the first
// folder (and print "init log failed\n") until shutdownLogging(). A folder holding a double or
// single quote or a control character is refused. Failures are printed on standard output and
// otherwise ignored; the add-on then goes on without a log.
void initLogging(const std::string& logDir);
// Ends logging; the next initLogging takes its folder.
void shutdownLogging();
bool loggingReady();

// The process and thread ids as the log lines give them.
inline int processId() { return static_cast<int>(::getpid()); }
inline int threadId() { return static_cast<int>(::gettid()); }

// printf-style record; called through the DW_LOG macros, which add the source place.
void logRecord(LogLevel level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace dropwell

#define DW_LOG(level, ...) ::dropwell::logRecord(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define DW_DEBUG(...) DW_LOG(::dropwell::LogLevel::Debug, __VA_ARGS__)
#define DW_INFO(...) DW_LOG(::dropwell::LogLevel::Info, __VA_ARGS__)
#define DW_WARN(...) DW_LOG(::dropwell::LogLevel::Warn, __VA_ARGS__)
#define DW_ERROR(...) DW_LOG(::dropwell::LogLevel::Error, __VA_ARGS__)
