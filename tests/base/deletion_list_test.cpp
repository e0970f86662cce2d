// The batch deleter: files, whole folders and empty folders, in the order
// given, each only when it exists, links removed and never followed, every
// failure logged while the rest of the batch goes on.

#include "base/deletion_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_utils.h"
#include "base/logger.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;

class DeletionListTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = "C:\\deletion-" + std::to_string(::getpid());
        fs::remove_all(host(""));
        fs::create_directories(host(""));
        logPath_ =
            fs::path(::testing::TempDir()) / ("deletion-" + std::to_string(::getpid()) + ".log");
        fs::remove(logPath_);
        savedLog_ = Logger::instance().path();
        Logger::instance().setPath(logPath_.string());
    }
    void TearDown() override {
        Logger::instance().setPath(savedLog_);
        fs::remove_all(host(""));
        fs::remove(logPath_);
    }
    std::string win(const std::string& relative) const {
        return relative.empty() ? root_ : root_ + "\\" + relative;
    }
    fs::path host(const std::string& relative) const {
        return machine::Machine::current().hostPath(win(relative));
    }
    void file(const std::string& relative) {
        fs::create_directories(host(relative).parent_path());
        std::ofstream(host(relative)) << relative;
    }
    bool present(const std::string& relative) const {
        std::error_code ec;
        return fs::symlink_status(host(relative), ec).type() != fs::file_type::not_found;
    }
    std::string log() const {
        std::ifstream in(logPath_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::string root_;
    fs::path logPath_;
    std::string savedLog_;
};

TEST_F(DeletionListTest, RunsEveryEntryThatExistsAndKeepsGoingAfterFailures) {
    file("keep\\target.txt");
    file("plain.txt");
    file("work\\a.txt");
    file("work\\sub\\b.txt");
    fs::create_directory_symlink(host("keep"), host("work\\sub\\to-keep"));
    fs::create_symlink(host("keep\\target.txt"), host("work\\file-link"));
    fs::create_symlink(host("keep\\target.txt"), host("listed-link"));
    fs::create_directory_symlink(host("keep"), host("folder-link"));
    fs::create_directories(host("empty"));
    file("full\\x.txt");
    fs::create_directories(host("a-folder"));
    file("corvid\\Kova\\AU\\au.msi");

    DeletionList list;
    list.addFile(win("missing.txt"));    // not there: skipped without a word
    list.addFile(win("a-folder"));       // a folder named as a file fails...
    list.addFile(win("plain.txt"));      // ...and the batch goes on
    list.addFolder(win("work"));         // links inside go, their targets stay
    list.addFile(win("listed-link"));    // the link goes, not its target
    list.addFolder(win("folder-link"));  // the same for a folder
    list.addEmptyFolder(win("empty"));
    list.addEmptyFolder(win("full"));  // not empty: fails, stays
    list.addFolder(win("missing-folder"));
    list.addFolder(win("corvid\\Kova"));  // in order: the child first...
    list.addEmptyFolder(win("corvid"));   // ...so the parent is empty by now
    list.execute();

    const struct {
        const char* path;
        bool kept;
    } expected[] = {
        {"keep\\target.txt", true}, {"a-folder", true},
        {"plain.txt", false},       {"work", false},
        {"listed-link", false},     {"folder-link", false},
        {"empty", false},           {"full\\x.txt", true},
        {"corvid", false},
    };
    for (const auto& e : expected) EXPECT_EQ(present(e.path), e.kept) << e.path;
    // The links' target folder lost nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(host("keep")), fs::directory_iterator()), 1);
    EXPECT_TRUE(list.entries().empty());

    const std::string text = log();
    EXPECT_EQ(count(text, "Exception with message '"), 2) << text;
    EXPECT_EQ(count(text, "at FileUtils::deleteFile(): DeleteFile(" + win("a-folder") +
                              ") failed. System error [5]"),
              1)
        << text;
    EXPECT_EQ(count(text, "at FileUtils::removeDirectory(): RemoveDirectory(" + win("full") +
                              ") failed. System error [145](system error 145 (The directory is "
                              "not empty))"),
              1)
        << text;
}

TEST_F(DeletionListTest, ProducersOnOtherThreadsAddFilesThroughTheCleanupInterface) {
    DeletionList list;
    CleanupList& cleanup = list;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
                file(name);
                cleanup.add(win(name));
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_EQ(list.entries().size(), 100u);
    EXPECT_EQ(list.entries().front().kind, DeletionList::Kind::File);
    list.execute();
    EXPECT_EQ(fs::directory_iterator(host("")), fs::directory_iterator());
    EXPECT_EQ(count(log(), "Exception with message '"), 0);
}

}  // namespace
