#include "ipc/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"

extern char** environ;

namespace {

using Memory = ipc::SharedMemory<std::uint64_t>;

std::string uniqueName(const std::string& what) {
    return "KdsTest" + what + std::to_string(getpid());
}

bool systemNameExists(const std::string& systemName) {
    const int fd = shm_open(systemName.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return false;
}

// The helper program as a second process; its standard output comes back
// through a pipe.
class Helper {
public:
    explicit Helper(std::vector<std::string> args, const char* machine = nullptr) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        args.insert(args.begin(), KOVA_SHM_HELPER);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            if (machine == nullptr || std::string(*e).rfind("KOVA_MACHINE=", 0) != 0) {
                envText.emplace_back(*e);
            }
        }
        if (machine != nullptr) {
            envText.push_back(std::string("KOVA_MACHINE=") + machine);
        }
        std::vector<char*> envp;
        for (auto& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, KOVA_SHM_HELPER, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        if (rc != 0) {
            pid_ = -1;
        }
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ != nullptr) {
            fclose(out_);
        }
    }
    std::string line() {
        char buf[256];
        if (fgets(buf, sizeof buf, out_) == nullptr) {
            return {};
        }
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        return s;
    }
    void kill9() { kill(pid_, SIGKILL); }
    // The exit status, or -1 for a signal.
    int wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(SharedMemoryTest, OpeningAMissingNameFails) {
    try {
        Memory::open(uniqueName("Missing"));
        ADD_FAILURE() << "opened a name nobody created";
    } catch (const ipc::PlatformError& e) {
        EXPECT_EQ(e.code(), 2u);
        // Reported under the operation's own name, not the constructor's.
        EXPECT_TRUE(
            std::string(e.what()).ends_with(") at ipc::SharedMemoryUnsafe::create(): ipc error"))
            << e.what();
    }
}

TEST(SharedMemoryTest, NewMemoryReadsZeroAndCreateJoinsTheExistingOne) {
    const std::string name = uniqueName("Join");
    Memory created = Memory::create(name);
    EXPECT_EQ(created.read(), 0u);
    Memory opened = Memory::open(name);
    opened.write(0x1122334455667788ULL);
    EXPECT_EQ(created.read(), 0x1122334455667788ULL);
    Memory again = Memory::create(name);  // existing: joined, not reset
    EXPECT_EQ(again.read(), 0x1122334455667788ULL);
}

TEST(SharedMemoryTest, TheNameIsGoneAfterTheLastClose) {
    const std::string name = uniqueName("Gone");
    std::string systemName;
    {
        auto first = std::make_unique<Memory>(Memory::create(name));
        Memory second = Memory::open(name);
        first->write(5);
        first.reset();
        EXPECT_EQ(Memory::open(name).read(), 5u);  // still held by `second`
        systemName = ipc::SharedMemoryUnsafe::open(name, 8)->getSystemName();
        EXPECT_TRUE(systemNameExists(systemName));
    }
    EXPECT_FALSE(systemNameExists(systemName));
    EXPECT_THROW(Memory::open(name), ipc::PlatformError);
    EXPECT_EQ(Memory::create(name).read(), 0u);
}

TEST(SharedMemoryTest, ARecordCrossesBetweenProcesses) {
    const std::string name = uniqueName("Cross");
    Memory mine = Memory::create(name);
    {
        Helper writer({"write", name, "0xA5A5000012345678"});
        EXPECT_EQ(writer.wait(), 0);
    }
    EXPECT_EQ(mine.read(), 0xA5A5000012345678ULL);
    mine.write(424242);
    Helper reader({"read", name});
    EXPECT_EQ(reader.line(), "424242");
    EXPECT_EQ(reader.wait(), 0);
}

TEST(SharedMemoryTest, MemoryOfAKilledProcessIsNotReused) {
    const std::string name = uniqueName("Stale");
    Helper holder({"hold", name, "99"});
    ASSERT_EQ(holder.line(), "ready");
    EXPECT_EQ(Memory::open(name).read(), 99u);  // shared while it lives
    holder.kill9();
    EXPECT_EQ(holder.wait(), -1);
    EXPECT_THROW(Memory::open(name), ipc::PlatformError);
    EXPECT_EQ(Memory::create(name).read(), 0u);
}

TEST(SharedMemoryTest, NamesAreScopedToTheMachine) {
    const std::string name = uniqueName("Scope");
    Memory mine = Memory::create(name);
    mine.write(31);
    const std::string other = (std::filesystem::path(::testing::TempDir()) /
                               ("other-machine-" + std::to_string(getpid())))
                                  .string();
    {
        Helper elsewhere({"peek", name}, other.c_str());
        EXPECT_EQ(elsewhere.line(), "0");  // its own, fresh memory
        EXPECT_EQ(elsewhere.wait(), 0);
    }
    Helper here({"peek", name});
    EXPECT_EQ(here.line(), "31");
    EXPECT_EQ(here.wait(), 0);
    std::filesystem::remove_all(other);
}

TEST(SharedMemoryTest, MemoryIsPrivateToTheUserWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const mode_t saved = umask(mask);
        auto memory = ipc::SharedMemoryUnsafe::create(uniqueName("Mode"), 8);
        umask(saved);
        const int fd = shm_open(memory->getSystemName().c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << mask;
    }
}

TEST(SharedMemoryTest, SystemNamesAreBoundedWhateverTheName) {
    const std::string longName(ipc::SharedMemoryUnsafe::kMaxNameLength, '/');
    auto a = ipc::SharedMemoryUnsafe::create(longName, 8);
    auto b = ipc::SharedMemoryUnsafe::create(std::string(longName).replace(100, 1, "x"), 8);
    for (const auto* m : {a.get(), b.get()}) {
        EXPECT_EQ(m->getSystemName().rfind("/kova-", 0), 0u) << m->getSystemName();
        EXPECT_LE(m->getSystemName().size(), 100u);
        EXPECT_EQ(m->getSystemName().find('/', 1), std::string::npos);
    }
    EXPECT_NE(a->getSystemName(), b->getSystemName());
}

struct BadArguments {
    std::size_t nameLength;
    std::size_t size;
};

class SharedMemoryArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(SharedMemoryArguments, AreRejected) {
    const std::string name(GetParam().nameLength, 'n');
    EXPECT_THROW(
        ipc::SharedMemoryUnsafe(name, GetParam().size, ipc::SharedMemoryUnsafe::Mode::Create),
        std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedMemoryArguments,
    ::testing::Values(BadArguments{0, 8},
                      BadArguments{ipc::SharedMemoryUnsafe::kMaxNameLength + 1, 8},
                      BadArguments{4, 0}, BadArguments{4, ipc::SharedMemoryUnsafe::kMaxSize + 1}),
    [](const ::testing::TestParamInfo<BadArguments>& info) {
        return "name" + std::to_string(info.param.nameLength) + "_size" +
               std::to_string(info.param.size);
    });

TEST(SharedMemoryTest, ExistingMemoryTooSmallForTheRecordIsRefused) {
    const std::string name = uniqueName("Small");
    auto small = ipc::SharedMemoryUnsafe::create(name, 4);
    EXPECT_THROW(ipc::SharedMemoryUnsafe::open(name, 8), ipc::PlatformError);
    EXPECT_THROW(ipc::SharedMemoryUnsafe::create(name, 8), ipc::PlatformError);
}

TEST(SharedMemoryTest, UnnamedCreationUsesAFreshGuidName) {
    Memory a = Memory::create();
    Memory b = Memory::create();
    const std::regex guid(
        R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
    EXPECT_TRUE(std::regex_match(a.getName(), guid)) << a.getName();
    EXPECT_NE(a.getName(), b.getName());
    a.write(7);
    EXPECT_EQ(Memory::open(a.getName()).read(), 7u);
    EXPECT_EQ(b.read(), 0u);
}

TEST(SharedMemoryTest, SnapshotsMapTheWholeMemory) {
    auto memory = ipc::SharedMemoryUnsafe::create(uniqueName("Snap"), 64);
    {
        ipc::SharedMemoryUnsafe::Snapshot s(*memory);
        ASSERT_EQ(s.getSize(), 64u);
        static_cast<unsigned char*>(s.getData())[63] = 0xEE;
        s.flush();
    }
    ipc::SharedMemoryUnsafe::Snapshot again(*memory);
    EXPECT_EQ(static_cast<unsigned char*>(again.getData())[63], 0xEE);
    EXPECT_EQ(static_cast<unsigned char*>(again.getData())[0], 0);
}

}  // namespace
