#include "base/logger.h"

#include <cstdio>

#include "base/log_file.h"
#include "base/platform.h"
#include "machine/machine.h"

namespace {

// Forces the sink into existence before main, as the first static object
// that may log.
[[maybe_unused]] Logger& gStaticLogger = Logger::instance();

}  // namespace

const char* logLevelText(int level) noexcept {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        default: return "UNKNOWN";
    }
}

std::string moduleNameFromPath(std::string_view executable) {
    if (executable.empty()) {
        return "Unknown";
    }
    const std::string_view name = fileNamePart(executable);
    return name.empty() ? "Unknown" : std::string(name);
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() : moduleName_(moduleNameFromPath(executablePath())) {
    try {
        const machine::Machine& m = machine::Machine::current();
        std::string temp = m.tempPath();
        // Join with exactly one backslash.
        while (!temp.empty() && (temp.back() == '\\' || temp.back() == '/')) {
            temp.pop_back();
        }
        path_ = temp + "\\kusched.log";
        hostPath_ = m.hostPath(path_).string();
    } catch (...) {
        // No machine, no log: the sink stays off rather than failing start-up.
        path_.clear();
        hostPath_.clear();
    }
}

void Logger::setPath(std::string path) {
    path_ = std::move(path);
    if (path_.empty()) {
        hostPath_.clear();
    } else if (path_.front() == '/') {
        hostPath_ = path_;
    } else {
        try {
            hostPath_ = machine::Machine::current().hostPath(path_).string();
        } catch (...) {
            path_.clear();
            hostPath_.clear();
        }
    }
}

std::string Logger::formatRecord(int level, const SourceLocation& where,
                                 std::string_view message) const {
    const LocalTime t = localTimeNow();
    const std::string file(where.fileName());
    const int headLen = std::snprintf(
        nullptr, 0, "[%04u/%02u/%02u %02u:%02u:%02u.%03u, %s (PID: %u, TID: %u), %s:%u (%s)]\n\t%s: ",
        t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds, moduleName_.c_str(),
        currentProcessId(), currentThreadId(), file.c_str(), where.line, where.function.c_str(),
        logLevelText(level));
    std::string record(static_cast<std::size_t>(headLen), '\0');
    std::snprintf(record.data(), record.size() + 1,
                  "[%04u/%02u/%02u %02u:%02u:%02u.%03u, %s (PID: %u, TID: %u), %s:%u (%s)]\n\t%s: ",
                  t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds,
                  moduleName_.c_str(), currentProcessId(), currentThreadId(), file.c_str(),
                  where.line, where.function.c_str(), logLevelText(level));
    record.append(message);
    record += '\n';
    return record;
}

void Logger::log(int level, const SourceLocation& where, std::string_view message) noexcept {
    if (path_.empty()) {
        return;
    }
    try {
        const std::string record = formatRecord(level, where, message);
        // Text mode: every line feed is written as CR LF.
        std::string text;
        text.reserve(record.size() + 8);
        for (char c : record) {
            if (c == '\n') {
                text += '\r';
            }
            text += c;
        }
        for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
            if (appendRecordExclusive(hostPath_, text)) {
                return;
            }
            if (retryHook_) {
                retryHook_(attempt);
            }
            if (attempt < kOpenAttempts) {
                sleepMilliseconds(1);
            }
        }
    } catch (...) {
        // Logging never reports its own failures.
    }
}

void logit(std::string_view text) noexcept {
    Logger& logger = Logger::instance();
    if (logger.threshold() <= LogLevel::Info) {
        try {
            logger.log(LogLevel::Info, SourceLocation(__FILE__, "logit", __LINE__), text);
        } catch (...) {
        }
    }
}

void logCaughtException(const std::exception& e, const SourceLocation& where) noexcept {
    try {
        Logger::instance().log(LogLevel::Error, where,
                               std::string("Exception with message '") + e.what() + "' caught");
    } catch (...) {
    }
}

void logUnknownException(const SourceLocation& where) noexcept {
    Logger::instance().log(LogLevel::Error, where, "Unknown exception caught");
}

FunctionTracer::FunctionTracer(Logger& logger, const char* file, unsigned line,
                               std::string function, std::string tracedName)
    : logger_(logger),
      enabled_(logger.threshold() < 1),
      file_(file),
      line_(line),
      function_(std::move(function)),
      tracedName_(std::move(tracedName)) {
    if (enabled_) {
        logger_.log(level_, SourceLocation(file_, function_, line_), "Entering " + tracedName_);
    }
}

FunctionTracer::FunctionTracer(Logger& logger, const char* file, unsigned line,
                               const char* prettyFunction)
    : logger_(logger), enabled_(logger.threshold() < 1), file_(file), line_(line) {
    if (enabled_) {
        function_ = qualifiedFunctionName(prettyFunction);
        tracedName_ = function_;
        logger_.log(level_, SourceLocation(file_, function_, line_), "Entering " + tracedName_);
    }
}

FunctionTracer::~FunctionTracer() {
    if (enabled_) {
        try {
            logger_.log(level_, SourceLocation(file_, function_, 0),
                        "Exiting " + tracedName_ + " (entered at " + std::string(fileNamePart(file_)) +
                            ":" + std::to_string(line_) + ")");
        } catch (...) {
        }
    }
}
