#include "base/dll.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "machine/machine.h"

namespace {

bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
        dlclose(h);
    }
    return h != nullptr;
}

TEST(DllTest, LoadsCallsAndReportsMissingFunctions) {
    Dll dll(KOVA_TEST_PLUGIN);
    DllFunction<int()> answer(dll, "kova_test_answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer(), 42);

    DllFunction<int()> missing(dll, "kova_no_such_function", false);
    EXPECT_FALSE(missing);
    try {
        missing();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with(
            "kova_no_such_function() function is not available in " KOVA_TEST_PLUGIN))
            << e.what();
    }
    try {
        DllFunction<int()> required(dll, "kova_no_such_function", true);
        FAIL();
    } catch (const SysError& e) {
        EXPECT_NE(std::string(e.what()).find("GetProcAddress(" KOVA_TEST_PLUGIN
                                             ", kova_no_such_function) failed. "
                                             "System error [127]"),
                  std::string::npos)
            << e.what();
    }
}

TEST(DllTest, CopiesHoldTheirOwnReference) {
    ASSERT_FALSE(loaded(KOVA_TEST_PLUGIN));
    {
        auto first = std::make_unique<Dll>(KOVA_TEST_PLUGIN);
        Dll second(*first);
        first.reset();
        EXPECT_TRUE(loaded(KOVA_TEST_PLUGIN));
    }
    EXPECT_FALSE(loaded(KOVA_TEST_PLUGIN));
}

TEST(DllTest, RefusesRelativeAndMissingPaths) {
    for (const char* path : {"test_plugin.so", "./test_plugin.so", "C:\\nowhere\\x.dll"}) {
        try {
            Dll dll(path);
            FAIL() << path;
        } catch (const SysError& e) {
            EXPECT_EQ(e.code(), 126u);
            EXPECT_NE(std::string(e.what()).find(std::string("LoadLibraryW(") + path + ") failed"),
                      std::string::npos);
        }
    }
}

// Makes a scratch folder the current folder for the life of the object.
class ScratchCurrentFolder {
public:
    explicit ScratchCurrentFolder(std::filesystem::path dir)
        : saved_(std::filesystem::current_path()), dir_(std::move(dir)) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~ScratchCurrentFolder() {
        std::filesystem::current_path(saved_);
        std::filesystem::remove_all(dir_);
    }

private:
    std::filesystem::path saved_;
    std::filesystem::path dir_;
};

TEST(DllTest, SystemLibrariesComeFromTheSystemFolderOnly) {
    const auto& m = machine::Machine::current();
    const auto system32 = m.hostPath("C:\\Windows\\System32");
    std::filesystem::create_directories(system32);
    std::filesystem::copy_file(KOVA_TEST_PLUGIN, system32 / "kovatest.dll",
                               std::filesystem::copy_options::overwrite_existing);
    // Libraries of the looked-up names in the current folder, where a load by
    // bare name could find them.
    ScratchCurrentFolder here(std::filesystem::path(::testing::TempDir()) /
                              ("dll-current-" + std::to_string(getpid())));
    for (const char* name :
         {"kovatest.dll", "kovatest", "kovatest-absent.dll", "kovatest-absent"}) {
        std::filesystem::copy_file(KOVA_TEST_PLUGIN, name);
    }

    Dll dll = Dll::systemDll("kovatest");
    EXPECT_EQ(dll.path(), "C:\\Windows\\System32\\kovatest.dll");
    void* answer = dll.getFunction("kova_test_answer", true);
    ASSERT_NE(answer, nullptr);
    // The file the code was mapped from: the system folder's copy.
    Dl_info info{};
    ASSERT_NE(dladdr(answer, &info), 0);
    EXPECT_TRUE(std::filesystem::equivalent(info.dli_fname, system32 / "kovatest.dll"))
        << info.dli_fname;
    EXPECT_FALSE(std::filesystem::equivalent(info.dli_fname, "kovatest.dll")) << info.dli_fname;

    // No system copy: the load fails rather than take the current folder's.
    EXPECT_THROW(Dll::systemDll("kovatest-absent"), SysError);
}

}  // namespace
