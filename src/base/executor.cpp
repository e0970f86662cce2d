#include "base/executor.h"

#include <cstdio>

#include "base/errors.h"
#include "base/logger.h"

namespace {

std::string_view trimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string failedWith(std::string_view what, unsigned long code) {
    return std::string(what) + " failed with " + systemErrorText(code);
}

}  // namespace

Executor::Executor(std::string_view applicationPath) {
    std::string_view path = trimBlanks(applicationPath);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
        path = path.substr(1, path.size() - 2);
    }
    if (path.empty()) {
        KDS_ERROR("Executor: applicationPath is empty");
        throw ExecutorError("applicationPath is empty");
    }
    applicationPath_ = std::string(path);
    commandLine_ = "\"" + applicationPath_ + "\"";
}

Executor::Executor(HostProgram, std::string hostPath)
    : applicationPath_(hostPath), commandLine_("\"" + hostPath + "\""), hostPath_(std::move(hostPath)) {}

void Executor::setArguments(std::string_view arguments) {
    arguments_ = std::string(trimBlanks(arguments));
    if (arguments_.empty()) {
        return;
    }
    const auto at = arguments_.find(applicationPath_);
    if (at == 0) {
        commandLine_ += arguments_.substr(applicationPath_.size());
    } else if (at == 1 && arguments_.front() == '"') {
        commandLine_ = arguments_;
    } else {
        commandLine_ += " " + arguments_;
    }
}

std::uint32_t Executor::exec() {
    started_ = startExecution();
    if (started_) {
        return finishExecution();
    }
    KDS_ERROR(failedWith("Executor.exec(): CreateProcess", lastError_));
    return lastError_;
}

std::uint32_t Executor::ExecProcess(std::string_view applicationPath, std::string_view arguments) {
    try {
        Executor executor(applicationPath);
        executor.setArguments(arguments);
        return executor.exec();
    } catch (const ExecutorError& e) {
        KDS_ERROR("ExecutorError in Executor::ExecProcess " << e.what());
        return kFunctionFailed;
    }
}

std::uint32_t Executor::ExecProcessWaitForFinish(std::string_view applicationPath,
                                                 std::string_view arguments) {
    try {
        Executor executor(applicationPath);
        executor.setArguments(arguments);
        executor.setHidden(true);
        executor.setWait(true);
        return executor.exec();
    } catch (const ExecutorError& e) {
        KDS_ERROR("ExecutorError in Executor::ExecProcessWaitForFinish " << e.what());
        return kFunctionFailed;
    }
}
