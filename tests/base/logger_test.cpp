#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the process logger at a fresh file for one test and back after.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Logger::instance().path();
        file_ = ::testing::TempDir() + "log-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                std::to_string(getpid()) + ".log";
        std::filesystem::remove(file_);
        Logger::instance().setPath(file_);
    }
    void TearDown() override {
        Logger::instance().setRetryHook(nullptr);
        Logger::instance().setPath(saved_);
        std::filesystem::remove(file_);
    }
    std::string saved_;
    std::string file_;
};

const std::regex kRecord(
    R"(\[(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}), ([^ ]+) \(PID: (\d+), TID: (\d+)\), ([^:]+):(\d+) \(([^)]*)\)\]\r\n\t(TRACE|INFO|WARNING|ERROR|UNKNOWN): ([^\r]*)\r\n)");

TEST(LoggerTest, DefaultPathIsInTheMachineTempFolder) {
    const std::string path = Logger::instance().path();
    EXPECT_TRUE(path.ends_with("\\AppData\\Local\\Temp\\kusched.log")) << path;
    EXPECT_EQ(path.find("\\\\"), std::string::npos);
}

TEST_F(LogFileTest, RecordHasTheExactTwoLineFormat) {
    Logger::instance().log(LogLevel::Warning, SourceLocation("/a/b/InstallerFiles.cpp", "X::y", 7),
                           "disk low");
    const std::string text = readAll(file_);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kRecord)) << text;
    EXPECT_EQ(m[8], Logger::instance().moduleName());
    EXPECT_EQ(std::stoul(m[9]), static_cast<unsigned long>(getpid()));
    EXPECT_EQ(m[11], "InstallerFiles.cpp");
    EXPECT_EQ(m[12], "7");
    EXPECT_EQ(m[13], "X::y");
    EXPECT_EQ(m[14], "WARNING");
    EXPECT_EQ(m[15], "disk low");
}

TEST_F(LogFileTest, LevelTextsAndMultiLineMessages) {
    EXPECT_STREQ(logLevelText(7), "UNKNOWN");
    EXPECT_STREQ(logLevelText(-1), "UNKNOWN");
    Logger::instance().log(LogLevel::Info, SourceLocation("f.cpp", "g", 1), "one\ntwo");
    const std::string text = readAll(file_);
    EXPECT_TRUE(text.ends_with("\tINFO: one\r\ntwo\r\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 1);
}

TEST_F(LogFileTest, LogitAndCaughtExceptionsAndTracer) {
    logit("hello");
    try {
        throw std::runtime_error("boom");
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    KDS_LOG_UNKNOWN_CAUGHT();
    unsigned tracedLine = 0;
    {
        tracedLine = __LINE__ + 1;
        FunctionTracer t(Logger::instance(), "/x/Traced.cpp", tracedLine, "A::b", "A::b");
    }
    const std::string text = readAll(file_);
    std::vector<std::smatch> records;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kRecord);
         it != std::sregex_iterator(); ++it) {
        records.push_back(*it);
    }
    ASSERT_EQ(records.size(), 5u) << text;
    EXPECT_EQ(records[0][13], "logit");
    EXPECT_EQ(records[0][11], "logger.cpp");
    EXPECT_EQ(records[0][15], "hello");
    EXPECT_EQ(records[1][14], "ERROR");
    EXPECT_EQ(records[1][15], "Exception with message 'boom' caught");
    EXPECT_EQ(records[1][11], "logger_test.cpp");
    EXPECT_EQ(records[2][15], "Unknown exception caught");
    EXPECT_EQ(records[3][15], "Entering A::b");
    EXPECT_EQ(records[3][14], "TRACE");
    EXPECT_EQ(records[4][15], "Exiting A::b (entered at Traced.cpp:" + std::to_string(tracedLine) + ")");
    EXPECT_EQ(records[4][12], "0");
}

struct Traced {
    static void work() { KDS_TRACE_FUNCTION(); }
};

TEST_F(LogFileTest, TraceMacroUsesTheQualifiedFunctionName) {
    Traced::work();
    const std::string text = readAll(file_);
    EXPECT_NE(text.find("TRACE: Entering {anonymous}::Traced::work\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TRACE: Exiting {anonymous}::Traced::work (entered at logger_test.cpp:"),
              std::string::npos)
        << text;
}

TEST(LoggerTest, ModuleNameFallsBackToUnknown) {
    EXPECT_EQ(moduleNameFromPath(""), "Unknown");
    EXPECT_EQ(moduleNameFromPath("/opt/kova/installer"), "installer");
    EXPECT_EQ(moduleNameFromPath("C:\\Temp\\setup.exe"), "setup.exe");
}

TEST_F(LogFileTest, RetriesWhileAnotherWriterHoldsTheFileThenDrops) {
    const int holder = open(file_.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    std::vector<int> attempts;
    Logger::instance().setRetryHook([&](int attempt) { attempts.push_back(attempt); });
    Logger::instance().log(LogLevel::Info, SourceLocation("f.cpp", "g", 1), "dropped");
    EXPECT_EQ(attempts.size(), static_cast<std::size_t>(Logger::kOpenAttempts));
    EXPECT_EQ(readAll(file_), "");

    // Released during the third wait: the record gets through on the fourth.
    attempts.clear();
    Logger::instance().setRetryHook([&](int attempt) {
        attempts.push_back(attempt);
        if (attempt == 3) {
            flock(holder, LOCK_UN);
        }
    });
    Logger::instance().log(LogLevel::Info, SourceLocation("f.cpp", "g", 1), "kept");
    close(holder);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(readAll(file_).find("INFO: kept"), std::string::npos);
}

TEST_F(LogFileTest, RefusesALinkInPlaceOfTheLog) {
    const std::string target = file_ + ".target";
    std::filesystem::remove(target);
    std::filesystem::create_symlink(target, file_);
    Logger::instance().log(LogLevel::Info, SourceLocation("f.cpp", "g", 1), "never");
    EXPECT_FALSE(std::filesystem::exists(target));
    std::filesystem::remove(file_);
}

// A FIFO in place of the log neither blocks the first record (no reader)
// nor receives it (a reader waiting).
TEST_F(LogFileTest, RefusesAFifoInPlaceOfTheLog) {
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    int tries = 0;
    Logger::instance().setRetryHook([&](int) { ++tries; });
    Logger::instance().log(LogLevel::Info, SourceLocation("f.cpp", "g", 1), "no reader");
    EXPECT_EQ(tries, Logger::kOpenAttempts);

    const int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Logger::instance().log(LogLevel::Info, SourceLocation("f.cpp", "g", 1), "a reader");
    char c;
    EXPECT_EQ(read(reader, &c, 1), 0) << "nothing may reach the FIFO";
    close(reader);
    std::filesystem::remove(file_);
}

TEST_F(LogFileTest, TwoProcessesOfFourThreadsWriteWholeRecords) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    const std::string payload(300, 'x');
    auto writeAll = [&](const char* who) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRecords; ++i) {
                    Logger::instance().log(LogLevel::Info, SourceLocation("w.cpp", "w", 1),
                                           std::string(who) + "-" + std::to_string(t) + "-" +
                                               std::to_string(i) + " " + payload);
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writeAll("child");
        _exit(0);
    }
    writeAll("parent");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string text = readAll(file_);
    std::size_t consumed = 0;
    std::map<std::string, int> seen;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kRecord);
         it != std::sregex_iterator(); ++it) {
        ASSERT_EQ(static_cast<std::size_t>(it->position()), consumed) << "torn record";
        consumed += static_cast<std::size_t>(it->length());
        const std::string msg = (*it)[15];
        ASSERT_TRUE(msg.ends_with(payload));
        ++seen[msg.substr(0, msg.find(' '))];
    }
    EXPECT_EQ(consumed, text.size());
    // Under heavy contention a record may be dropped after its tries; none
    // may be written twice or torn.
    EXPECT_GT(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 1) << key;
    }
}

}  // namespace
