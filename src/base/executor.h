#pragma once
// Starting other programs: one Executor is one start of a program named by a
// Windows path of the machine, with an argument text that the program reads
// by the Windows command-line rules. It never goes through a shell or a
// search path, hands the program no descriptor but its standard ones, and
// reports start failures and exit codes as Windows codes. A start "as the
// desktop user" never runs the program as root: with no desktop user to be
// found it is refused. The header is platform-free; executor_posix.cpp holds
// the process calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class Executor {
public:
    // WaitForSingleObject's "no limit".
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
    // Codes the entry points give beside the program's own.
    static constexpr std::uint32_t kWaitTimeout = 258;
    static constexpr std::uint32_t kFunctionFailed = 1627;

    class ExecutorError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws ExecutorError "applicationPath is empty" for a path that is
    // empty once trimmed of blanks, tabs and surrounding quotes.
    explicit Executor(std::string_view applicationPath);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    void setArguments(std::string_view arguments);
    // A hidden start sends the program's output to the log.
    void setHidden(bool hidden) noexcept { hidden_ = hidden; }
    void setWait(bool wait) noexcept { wait_ = wait; }
    void setTimeout(std::uint32_t milliseconds) noexcept { timeoutMs_ = milliseconds; }

    bool startExecution();
    std::uint32_t finishExecution();
    std::uint32_t exec();

    const std::string& applicationPath() const noexcept { return applicationPath_; }
    const std::string& arguments() const noexcept { return arguments_; }
    const std::string& commandLine() const noexcept { return commandLine_; }
    bool started() const noexcept { return started_; }
    // The Windows code of the last failed start; 0 after a good one.
    std::uint32_t lastError() const noexcept { return lastError_; }
    // The started process's id; 0 before a start.
    int processId() const noexcept;

    // Starts without waiting: 0, the start's error code, or 1627.
    static std::uint32_t ExecProcess(std::string_view applicationPath, std::string_view arguments);
    // Starts hidden and waits: the exit code, the start's error code, or 1627.
    static std::uint32_t ExecProcessWaitForFinish(std::string_view applicationPath,
                                                  std::string_view arguments);
    // Starts the program as the desktop user, detached from this process:
    // 0 once it was handed over, whatever the program then does; otherwise
    // a Windows code (1627 for an empty path, 5 when no desktop user can be
    // found while running as root).
    static std::uint32_t ExecProcessAsDesktopUser(std::string_view applicationPath,
                                                  std::string_view arguments);

    // The account a desktop-user start runs as.
    struct DesktopUser {
        unsigned uid = 0;
        unsigned gid = 0;
    };
    // When running as root: SUDO_UID, else PKEXEC_UID, else the owner of the
    // display, else the machine's setting (HKLM\SOFTWARE\KovaMachine,
    // "DesktopUser", a user name or number); never root. Otherwise this
    // process's own account.
    static std::optional<DesktopUser> desktopUser();

private:
    struct Process;
    struct ProcessDeleter {
        void operator()(Process* p) const noexcept;
    };

    // A program named by a host path (the launcher), not a machine path.
    struct HostProgram {};
    Executor(HostProgram, std::string hostPath);

    std::string applicationPath_;
    std::string arguments_;
    std::string commandLine_;
    std::string hostPath_;  // set for a host program only
    bool hidden_ = false;
    bool wait_ = false;
    std::uint32_t timeoutMs_ = kInfinite;
    bool started_ = false;
    std::uint32_t lastError_ = 0;
    std::unique_ptr<Process, ProcessDeleter> process_;
};
