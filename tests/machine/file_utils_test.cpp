#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.h"
#include "base/registry.h"
#include "machine/machine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A folder of the current machine for one test, removed afterwards.
class FileUtilsTest : public ::testing::Test {
protected:
    FileUtilsTest() : dir_("C:\\ProgramData\\" + kova_test::unique("FileUtilsTest")) {
        FileUtils::deleteDirectoryQuietly(dir_);
        FileUtils::createDirectory(dir_);
    }
    ~FileUtilsTest() override { FileUtils::deleteDirectoryQuietly(dir_); }

    std::string path(const std::string& name) const { return dir_ + "\\" + name; }
    fs::path host(const std::string& name) const { return FileUtils::hostPath(path(name)); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(host(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(host(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    template <class F>
    unsigned long sysCode(F&& f) const {
        try {
            f();
        } catch (const SysError& e) {
            return e.code();
        }
        return 0;
    }

    std::string dir_;
};

TEST_F(FileUtilsTest, TempFilesAreNewAndRefuseIllegalNames) {
    const std::string a = FileUtils::createTempFile("kova", ".tmp", dir_);
    const std::string b = FileUtils::createTempFile("kova", ".tmp", dir_ + "\\");
    EXPECT_NE(a, b);
    // One separator whether or not the folder brings its own.
    EXPECT_EQ(a.rfind(dir_ + "\\kova", 0), 0u) << a;
    EXPECT_EQ(b.rfind(dir_ + "\\kova", 0), 0u) << b;
    struct stat st {};
    ASSERT_EQ(::stat(FileUtils::hostPath(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (char c : std::string("<>:\"|?*/\\")) {
        const std::string bad = std::string("p") + c;
        try {
            FileUtils::createTempFile(bad, ".tmp", dir_);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with("Illegal characters in prefix=" + bad));
        }
        EXPECT_THROW(FileUtils::createTempFile("p", bad, dir_), std::runtime_error);
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(FileUtils::hostPath(dir_))) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(FileUtilsTest, RecursiveDeleteNeverFollowsLinks) {
    kova_test::TempDir outside;
    std::ofstream(outside.path() / "keep.txt") << "keep";
    FileUtils::createDirectory(path("tree\\a\\b"));
    write("tree\\a\\b\\f.txt", "x");
    write("tree\\top.txt", "y");
    fs::create_directory_symlink(outside.path(), host("tree\\a\\link-dir"));
    fs::create_symlink(outside.path() / "keep.txt", host("tree\\link-file"));

    // Without recursion a folder with subfolders stays: directory not empty.
    EXPECT_EQ(sysCode([&] { FileUtils::deleteDirectory(path("tree"), false); }), 145u);
    EXPECT_TRUE(FileUtils::fileExists(path("tree\\a\\b\\f.txt")));
    EXPECT_FALSE(FileUtils::fileExists(path("tree\\top.txt")));

    FileUtils::deleteDirectory(path("tree"), true);
    EXPECT_FALSE(FileUtils::fileExists(path("tree")));
    EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

TEST_F(FileUtilsTest, MovesReplaceAtomicallyOnlyWhenAsked) {
    write("from", "new");
    write("to", "old");
    EXPECT_EQ(sysCode([&] { FileUtils::moveFile(path("from"), path("to"), 0); }), 183u);
    EXPECT_EQ(read("to"), "old");
    EXPECT_TRUE(FileUtils::fileExists(path("from")));
    FileUtils::moveFile(path("from"), path("to"), MOVEFILE_REPLACE_EXISTING);
    EXPECT_EQ(read("to"), "new");
    EXPECT_FALSE(FileUtils::fileExists(path("from")));
    FileUtils::moveFile(path("to"), path("fresh"), 0);
    EXPECT_EQ(read("fresh"), "new");
    EXPECT_EQ(sysCode([&] { FileUtils::moveFile(path("missing"), path("x"), 0); }), 2u);
}

TEST_F(FileUtilsTest, RebootOperationsAreRecorded) {
    write("busy", "x");
    FileUtils::moveFile(path("busy"), "", MOVEFILE_DELAY_UNTIL_REBOOT);
    FileUtils::moveFile(path("busy"), path("later"), MOVEFILE_DELAY_UNTIL_REBOOT);
    const Registry sm = Registry::open(Registry::localMachine(KEY_WOW64_64KEY),
                                       "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    const auto raw = sm.getValue("PendingFileRenameOperations").data;
    const std::string text(raw.begin(), raw.end());
    const std::string del = "\\??\\" + path("busy") + std::string(1, '\0') + std::string(1, '\0');
    const std::string mv = "\\??\\" + path("busy") + std::string(1, '\0') + "!\\??\\" +
                           path("later") + std::string(1, '\0');
    EXPECT_NE(text.find(del + mv), std::string::npos);
    EXPECT_TRUE(text.ends_with(std::string(1, '\0') + std::string(1, '\0')));
}

TEST_F(FileUtilsTest, DeleteAndIterate) {
    EXPECT_EQ(sysCode([&] { FileUtils::deleteFile(path("missing")); }), 2u);
    FileUtils::createDirectory(path("d\\sub"));
    EXPECT_EQ(sysCode([&] { FileUtils::deleteFile(path("d")); }), 5u);
    write("d\\b.txt", "");
    write("d\\A.txt", "");
    struct Collect : FileUtils::DirectoryCallback {
        std::vector<std::string> seen;
        void onFile(const std::string& p) override { seen.push_back("f " + p); }
        void onDirectory(const std::string& p) override { seen.push_back("d " + p); }
    } collect;
    FileUtils::iterateDirectory(path("d"), collect);
    const std::vector<std::string> expected = {"f " + path("d\\A.txt"), "f " + path("d\\b.txt"),
                                               "d " + path("d\\sub")};
    EXPECT_EQ(collect.seen, expected);
    EXPECT_EQ(sysCode([&] { FileUtils::iterateDirectory(path("nope"), collect); }), 3u);
    try {
        FileUtils::deleteFile(path("missing"));
    } catch (const SysError& e) {
        EXPECT_NE(std::string(e.what()).find("DeleteFile(" + path("missing") + ") failed"),
                  std::string::npos)
            << e.what();
    }
}

#ifdef KOVA_PE_FIXTURES
std::string fixture(const char* name) {
    std::ifstream in(std::string(KOVA_PE_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(FileUtilsTest, ReadsVersionsOfPe32AndPe32PlusImages) {
    write("v64.exe", fixture("version64.exe"));
    write("v32.exe", fixture("version32.exe"));
    write("none.exe", fixture("noversion64.exe"));
    EXPECT_EQ(FileUtils::getFileVersion(path("v64.exe")), (FileUtils::Version{1, 8, 0, 60}));
    EXPECT_EQ(FileUtils::getFileVersion(path("v32.exe")), (FileUtils::Version{8, 0, 3510, 7}));
    EXPECT_EQ(sysCode([&] { FileUtils::getFileVersion(path("none.exe")); }), 1813u);
    EXPECT_EQ(sysCode([&] { FileUtils::getFileVersion(path("missing.exe")); }), 2u);
}

// The version Windows shows: resource id 1, in the neutral language, else
// the user's, else US English, else the first language there is.
TEST_F(FileUtilsTest, VersionResourceIsChosenAsTheSystemLoaderDoes) {
    write("languages.exe", fixture("languages64.exe"));
    write("neutral.exe", fixture("neutral32.exe"));
    write("noenglish.exe", fixture("noenglish64.exe"));
    const struct {
        const char* file;
        const char* locale;
        std::uint16_t major;
    } cases[] = {
        {"languages.exe", "fr_FR.UTF-8", 12},  // not the named resource, nor German (lowest)
        {"languages.exe", "de_CH.UTF-8", 7},   // Swiss German: German by its primary language
        {"languages.exe", "ja_JP.UTF-8", 9},   // no Japanese: English
        {"languages.exe", "C", 9},
        {"neutral.exe", "fr_FR.UTF-8", 1},     // neutral first
        {"noenglish.exe", "ja_JP.UTF-8", 7},   // neither: the first, German (0x407)
        {"noenglish.exe", "fr_FR.UTF-8", 12},
    };
    const char* savedAll = std::getenv("LC_ALL");
    const std::string keptAll = savedAll != nullptr ? savedAll : "";
    const char* savedLanguage = std::getenv("LANGUAGE");
    const std::string keptLanguage = savedLanguage != nullptr ? savedLanguage : "";
    ::unsetenv("LANGUAGE");
    for (const auto& c : cases) {
        ::setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(FileUtils::getFileVersion(path(c.file)).major, c.major) << c.file << " " << c.locale;
    }
    if (savedAll != nullptr) ::setenv("LC_ALL", keptAll.c_str(), 1); else ::unsetenv("LC_ALL");
    if (savedLanguage != nullptr) ::setenv("LANGUAGE", keptLanguage.c_str(), 1);
}

TEST_F(FileUtilsTest, BrokenImagesAreErrorsNeverCrashes) {
    for (const char* name : {"version64.exe", "version32.exe"}) {
        const std::string good = fixture(name);
        ASSERT_GT(good.size(), 512u);
        // Every cut of the file.
        for (std::size_t len = 0; len < good.size(); len += (len < 600 ? 3 : 17)) {
            write("cut.exe", good.substr(0, len));
            EXPECT_EQ(sysCode([&] { FileUtils::getFileVersion(path("cut.exe")); }), 193u)
                << name << " cut at " << len;
        }
        // Fields that point elsewhere.
        const std::uint32_t pe = static_cast<unsigned char>(good[0x3C]) |
                                 static_cast<unsigned char>(good[0x3D]) << 8;
        const bool plus = good[pe + 24] == 0x0B && good[pe + 25] == 0x02;
        const std::size_t dirs = pe + 24 + (plus ? 112 : 96);
        struct Patch {
            const char* what;
            std::size_t at;
            std::string bytes;
        };
        const Patch patches[] = {
            {"e_lfanew far away", 0x3C, std::string("\xF0\xFF\xFF\x7F", 4)},
            {"no PE signature", pe, "XX"},
            {"65535 sections", pe + 6, std::string("\xFF\xFF", 2)},
            {"huge optional header", pe + 20, std::string("\xFF\xFF", 2)},
            {"unknown magic", pe + 24, std::string("\x07\x01", 2)},
            {"resource RVA outside", dirs + 16, std::string("\x00\x00\xFF\x7F", 4)},
            {"resource size 1", dirs + 20, std::string("\x01\x00\x00\x00", 4)},
        };
        for (const auto& p : patches) {
            std::string bad = good;
            bad.replace(p.at, p.bytes.size(), p.bytes);
            write("bad.exe", bad);
            try {
                FileUtils::getFileVersion(path("bad.exe"));
                ADD_FAILURE() << name << ": " << p.what << " was read";
            } catch (const std::runtime_error&) {
            }
        }
    }
}
#endif

}  // namespace
