#include "base/logger.h"
#include "ipc/platform_failure.h"

namespace ipc::detail {

void logFailure(std::string_view call, int err, const SourceLocation& where) noexcept {
    try {
        if (Logger::instance().threshold() <= LogLevel::Warning) {
            std::string text(call);
            text += " failed with ";
            text += systemErrorText(winErrorFromErrno(err));
            Logger::instance().log(LogLevel::Warning, where, text);
        }
    } catch (...) {
        // Reporting a failure must not hide it.
    }
}

}  // namespace ipc::detail
