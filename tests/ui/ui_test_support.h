#pragma once
// Shared pieces of the user-interface tests: the UI thread on the test's
// main thread, a log file per test, and waits on page state.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "ipc/thread.h"
#include "ui/browser_window.h"
#include "ui/resources.h"
#include "ui/ui_thread.h"
#include "ui/window_handler.h"

namespace uitest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (polling) until `done` holds; false after a generous deadline so a
// broken build fails instead of hanging.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (ui::UIThread::isUiThread()) {
            ui::UIThread::pumpPending();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `body` on a thread of its own until the object goes.
class Parallel {
public:
    explicit Parallel(std::function<void()> body)
        : thread_(ipc::Thread::start(ipc::makeRunnable(std::move(body)))) {}
    ~Parallel() { thread_.join(); }
    Parallel(const Parallel&) = delete;
    Parallel& operator=(const Parallel&) = delete;

private:
    ipc::Thread thread_;
};

// The UI thread is the test's main thread; the code under test runs as the
// installation sequence does, on a second thread.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ui::UIThread::initialize()) {
            GTEST_SKIP() << "no display";
        }
        savedLog_ = Logger::instance().path();
        logFile_ = ::testing::TempDir() + "ui-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                   std::to_string(getpid()) + ".log";
        std::filesystem::remove(logFile_);
        Logger::instance().setPath(logFile_);
    }
    void TearDown() override {
        if (!logFile_.empty()) {
            Logger::instance().setPath(savedLog_);
            if (HasFailure()) {
                std::cerr << "---- log of the failed test:\n" << log() << "----\n";
            }
            std::filesystem::remove(logFile_);
        }
        ui::Resources::clearOverlays();
    }

    static void sequence(const std::function<void()>& body) { ui::UIThread::runSequence(body); }

    std::string log() const { return readFile(logFile_); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    std::string savedLog_;
    std::string logFile_;
};

// Records what a window reports, for waits from the sequence thread.
class RecordingHandler : public ui::WindowHandler {
public:
    struct Call {
        std::string name;
        std::vector<std::string> params;
    };
    explicit RecordingHandler(std::string locale = "en") : locale_(std::move(locale)) {}

    std::string getLocale() override { return locale_; }
    void onClose() override { add({"close", {}}); }
    void onDocumentComplete() override { add({"complete", {}}); }
    void onNavigateError(int status) override { add({"error", {std::to_string(status)}}); }
    void notify(const std::string& name, const std::vector<std::string>& params) override {
        add({name, params});
    }
    void setWindowProp(const std::string& name, const std::vector<std::string>& params) override {
        add({"prop:" + name, params});
    }

    std::vector<Call> calls() {
        return cond_.read([&] { return calls_; });
    }
    void clear() {
        cond_.update([&] { calls_.clear(); });
    }
    // Waits for a call named `name`; its parameters, or nothing after the
    // deadline.
    std::optional<std::vector<std::string>> waitFor(const std::string& name) {
        std::optional<std::vector<std::string>> found;
        eventually([&] {
            return cond_.read([&] {
                for (const auto& c : calls_) {
                    if (c.name == name) {
                        found = c.params;
                        return true;
                    }
                }
                return false;
            });
        });
        return found;
    }

private:
    void add(Call c) {
        cond_.update([&] { calls_.push_back(std::move(c)); });
    }
    std::string locale_;
    ui::UiCondition cond_;
    std::vector<Call> calls_;
};

// A page loaded in a window, ready for scripts.
inline void loadAndWait(ui::BrowserWindow& window, RecordingHandler& handler,
                        const std::string& url) {
    handler.clear();
    window.load(url, &handler);
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : handler.calls()) {
            if (c.name == "complete" || c.name == "error") {
                return true;
            }
        }
        return false;
    }));
}

inline std::string asString(const ui::Variant& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    return "<not a string>";
}

}  // namespace uitest
