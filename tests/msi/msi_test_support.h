#pragma once
// Helpers shared by the installer-access tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/logger.h"
#include "machine/machine.h"

namespace msitest {

// Sends the log to a file of its own while it lives; text() reads it.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : path_(std::filesystem::path(::testing::TempDir()) / name),
          saved_(Logger::instance().path()) {
        std::filesystem::remove(path_);
        Logger::instance().setPath(path_.string());
    }
    ~LogCapture() { Logger::instance().setPath(saved_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
    std::string saved_;
};

// Takes the installer's message table off the machine while it lives.
class WithoutMessageTable {
public:
    WithoutMessageTable()
        : file_(machine::Machine::current().hostPath("C:\\Windows\\System32\\msimsg.dll")),
          aside_(file_.string() + ".aside") {
        std::error_code ec;
        moved_ = std::filesystem::exists(file_, ec);
        if (moved_) std::filesystem::rename(file_, aside_);
    }
    ~WithoutMessageTable() {
        std::error_code ec;
        if (moved_) std::filesystem::rename(aside_, file_, ec);
    }
    WithoutMessageTable(const WithoutMessageTable&) = delete;
    WithoutMessageTable& operator=(const WithoutMessageTable&) = delete;

private:
    std::filesystem::path file_;
    std::filesystem::path aside_;
    bool moved_ = false;
};

}  // namespace msitest
