#pragma once
// The process-wide log sink: plain-text records appended to "kusched.log"
// in the machine's temporary folder.

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/source_location.h"

namespace LogLevel {
inline constexpr int Trace = 0;
inline constexpr int Info = 1;
inline constexpr int Warning = 2;
inline constexpr int Error = 3;
}  // namespace LogLevel

// "TRACE", "INFO", "WARNING", "ERROR"; "UNKNOWN" outside 0..3.
const char* logLevelText(int level) noexcept;

class Logger {
public:
    static constexpr int kOpenAttempts = 10;

    // Created by static initialisation; lives until the process ends.
    static Logger& instance();

    int threshold() const noexcept { return threshold_; }
    // The log file as a Windows path; empty switches logging off.
    const std::string& path() const noexcept { return path_; }
    // Points the sink at another Windows path (or host path, when it starts
    // with '/'). For tools and tests; call before threads start.
    void setPath(std::string path);

    // Writes one record. Never throws; a record that cannot be written after
    // kOpenAttempts tries, 1 ms apart, is dropped.
    void log(int level, const SourceLocation& where, std::string_view message) noexcept;

    // The module name printed in every record: the executable's file name,
    // or "Unknown".
    const std::string& moduleName() const noexcept { return moduleName_; }

    // Builds the record text exactly as it is written (before the line
    // breaks become CR LF).
    std::string formatRecord(int level, const SourceLocation& where,
                             std::string_view message) const;

    // Test seam: called after each failed open with the attempt number.
    void setRetryHook(std::function<void(int)> hook) { retryHook_ = std::move(hook); }

private:
    Logger();

    int threshold_ = LogLevel::Trace;
    std::string path_;
    std::string hostPath_;
    std::string moduleName_;
    std::function<void(int)> retryHook_;
};

// The module name for an executable path: its file-name part, "Unknown" for
// an empty path.
std::string moduleNameFromPath(std::string_view executable);

// Free-text INFO record located at logit itself.
void logit(std::string_view text) noexcept;

// Records for a caught exception at the catch site.
void logCaughtException(const std::exception& e, const SourceLocation& where) noexcept;
void logUnknownException(const SourceLocation& where) noexcept;

// Writes "Entering <name>" on construction and "Exiting <name> (entered at
// <file>:<line>)" on destruction, both at TRACE.
class FunctionTracer {
public:
    FunctionTracer(Logger& logger, const char* file, unsigned line, std::string function,
                   std::string tracedName);
    // Traced under the qualified name taken from a compiler signature.
    FunctionTracer(Logger& logger, const char* file, unsigned line, const char* prettyFunction);
    ~FunctionTracer();
    FunctionTracer(const FunctionTracer&) = delete;
    FunctionTracer& operator=(const FunctionTracer&) = delete;

private:
    Logger& logger_;
    int level_ = LogLevel::Trace;
    bool enabled_;
    const char* file_;
    unsigned line_;
    std::string function_;
    std::string tracedName_;
};

// Log with a stream expression; the message is built only when the level
// passes the threshold.
#define KDS_LOG(level, expr)                                                        \
    do {                                                                            \
        if (::Logger::instance().threshold() <= (level)) {                          \
            std::ostringstream kds_log_stream_;                                     \
            kds_log_stream_ << expr;                                                \
            ::Logger::instance().log((level), KDS_HERE, kds_log_stream_.str());     \
        }                                                                           \
    } while (0)
#define KDS_TRACE(expr) KDS_LOG(::LogLevel::Trace, expr)
#define KDS_INFO(expr) KDS_LOG(::LogLevel::Info, expr)
#define KDS_WARNING(expr) KDS_LOG(::LogLevel::Warning, expr)
#define KDS_ERROR(expr) KDS_LOG(::LogLevel::Error, expr)

#define KDS_LOG_CAUGHT(e) ::logCaughtException((e), KDS_HERE)
#define KDS_LOG_UNKNOWN_CAUGHT() ::logUnknownException(KDS_HERE)

// catch blocks that log whatever escapes and go on.
#define KDS_CATCH_ALL_AND_LOG                  \
    catch (const std::exception& kds_e_) {     \
        KDS_LOG_CAUGHT(kds_e_);                \
    }                                          \
    catch (...) {                              \
        KDS_LOG_UNKNOWN_CAUGHT();              \
    }

#define KDS_CONCAT_INNER(a, b) a##b
#define KDS_CONCAT(a, b) KDS_CONCAT_INNER(a, b)
// Traces the enclosing function under its own qualified name; the name is
// worked out only when tracing is on.
#define KDS_TRACE_FUNCTION()                                            \
    ::FunctionTracer KDS_CONCAT(kds_tracer_, __LINE__)(                 \
        ::Logger::instance(), __FILE__, __LINE__, __PRETTY_FUNCTION__)
