#pragma once
// The installer as a user runs it: the real kinstall program on a fresh
// machine of its own, against the vendor site on loopback serving a fixture
// world made by kmachine.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vendor_site.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

inline const std::string kConfigPath = "/update/1.8.0/1.8.0_60-b27.xml";
inline const std::string kPackageFolder = "/esd/krt/1.8.0_60-b27/";
inline const std::string kFullPackage = kPackageFolder + "krt1.8.0_60full.msi";
inline const std::string kAuPackage = kPackageFolder + "au.msi";
inline const std::string kPingPath = "/b/ss/kovainstall";

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process; its exit status as the installer's signed 8-bit code.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& output) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        env_ = env;
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << program;
        posix_spawn_file_actions_destroy(&fa);
    }
    // A run a failed test left waiting on a page is killed, never waited for.
    ~Process() {
        if (running()) ::kill(pid_, SIGKILL);
        if (pid_ > 0) wait();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit code as a script sees it, taken back to the installer's
    // signed value; 1000 + signal when killed.
    int wait() {
        if (pid_ <= 0) return code_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        code_ = WIFEXITED(status) ? static_cast<std::int8_t>(WEXITSTATUS(status)) : 1000 + WTERMSIG(status);
        return code_;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        pid_ = -1;
        code_ = WIFEXITED(status) ? static_cast<std::int8_t>(WEXITSTATUS(status)) : 1000 + WTERMSIG(status);
        return false;
    }

private:
    pid_t pid_ = -1;
    int code_ = -1000;
    std::vector<std::string> env_;
};

// One fresh machine, one vendor site and its world per test.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::path(KOVA_E2E_WORK) / (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        machine_ = root_ / "machine";
        world_ = root_ / "world";
        fs::create_directories(world_);
        ASSERT_EQ(kmachine({"init"}), 0);
        vendor::VendorSite::Options options;
        options.root = world_;
        site_ = std::make_unique<vendor::VendorSite>(options);
        site_->start();
        ASSERT_EQ(kmachine({"world", "make", world_.string(), "--port", std::to_string(site_->port())}), 0)
            << readFile(root_ / "kmachine.out");
    }
    void TearDown() override {
        if (site_) site_->stop();
        if (!HasFailure()) fs::remove_all(root_);
    }

    std::vector<std::string> environment(bool display = false) const {
        std::vector<std::string> env{"KOVA_MACHINE=" + machine_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
        // A sanitizer build's settings reach the program under test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
        if (display) {
            for (const char* name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
                if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
            }
        }
        return env;
    }

    int kmachine(const std::vector<std::string>& args) {
        Process p(KOVA_KMACHINE, args, environment(), root_ / "kmachine.out");
        return p.wait();
    }
    std::string kmachineOutput(const std::vector<std::string>& args) {
        const fs::path out = root_ / "kmachine-query.out";
        fs::remove(out);
        Process p(KOVA_KMACHINE, args, environment(), out);
        p.wait();
        return readFile(out);
    }
    std::unique_ptr<Process> start(const std::vector<std::string>& args, bool display = false) {
        return std::make_unique<Process>(KOVA_KINSTALL, args, environment(display), root_ / "kinstall.out");
    }
    int run(const std::vector<std::string>& args) { return start(args)->wait(); }

    // What the machine's registry holds under KEY (reg query /s output).
    // The installer is a 32-bit program: its view of the machine's registry.
    std::string query(const std::string& key) { return kmachineOutput({"reg", "query", key, "/s", "/reg:32"}); }
    std::string products() { return kmachineOutput({"products"}); }
    bool runtimeInstalled() { return products().find("Kova 8 Update 60") != std::string::npos; }
    std::string log() {
        for (const auto& e : fs::recursive_directory_iterator(machine_)) {
            if (e.path().filename() == "kusched.log") return readFile(e.path());
        }
        return {};
    }
    // The installer's working folders under the user's LocalLow folder.
    bool workingFilesLeft() {
        for (const auto& e : fs::recursive_directory_iterator(machine_)) {
            const std::string p = e.path().string();
            if (p.find("LocalLow/Corvid/Kova") != std::string::npos && e.is_regular_file()) {
                ADD_FAILURE() << "left: " << p;
                return true;
            }
        }
        return false;
    }
    std::size_t gets(const std::string& path) { return site_->requestCount("GET", path); }
    std::vector<std::string> pings() {
        std::vector<std::string> bodies;
        for (const auto& r : site_->requests()) {
            if (r.method == "POST" && r.path == kPingPath) bodies.push_back(r.body);
        }
        return bodies;
    }
    // The elements of a ping document, by name.
    static std::map<std::string, std::string> elements(const std::string& document) {
        std::map<std::string, std::string> out;
        static const std::regex element("<([a-z0-9_]+)>([^<]*)</\\1>");
        for (std::sregex_iterator it(document.begin(), document.end(), element), end; it != end; ++it) {
            out[(*it)[1]] = (*it)[2];
        }
        return out;
    }
    void setDiskFree(std::uint64_t bytes) {
        std::ofstream(machine_ / "disk-free-bytes") << bytes;
    }

    // The world again, with the sponsor library on the site.
    void addSponsorToWorld() {
        ASSERT_EQ(kmachine({"world", "make", world_.string(), "--port", std::to_string(site_->port()), "--sponsor"}),
                  0)
            << readFile(root_ / "kmachine.out");
    }

    fs::path root_, machine_, world_;
    std::vector<std::string> extraEnv_;
    std::unique_ptr<vendor::VendorSite> site_;
};

}  // namespace e2e
