// A silent installation killed with SIGKILL at fifty points of its run, each
// followed by a second silent run on the same machine: that run must succeed
// and leave the machine as one clean installation leaves it.
//
// The points are read from what the run writes as it goes: the records of
// its log (start-up, download, checks, auto-update, pings, end of run) and
// the lines of the installer service's undo journal (the file copies and
// registry writes of each package's install). A reference run on the same
// fresh machine counts both; the points spread evenly over the counts.

#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "e2e_support.h"

namespace e2e {
namespace {

constexpr int kPoints = 50;
constexpr int kGroups = 5;  // ctest cases, side by side on machines of their own
constexpr int kLogPoints = 30;
constexpr int kRuntimeJournalPoints = 14;  // the rest go to the auto-update package

const std::pair<const char*, const char*> kProductFolders[] = {
    {"Kova 8 Update 60", "drive_c/Program Files (x86)/Kova/krt1.8.0_60/"},
    {"Kova Auto Updater", "drive_c/Program Files (x86)/Common Files/Kova/Kova Update/"},
};

struct KillPoint {
    enum Source { Log, Journal } source = Log;
    std::size_t count = 0;     // log records of this run, or journal lines
    int journal = 0;           // which package's journal: 0 runtime, 1 auto-update
    std::string describe() const {
        return source == Log ? "log record " + std::to_string(count)
                             : std::string(journal == 0 ? "runtime" : "auto-update") + " journal line " +
                                   std::to_string(count);
    }
};

std::size_t countRecords(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("[20", at)) != std::string::npos; ++at) {
        if (at == 0 || text[at - 1] == '\n') ++n;
    }
    return n;
}

std::size_t countLines(const fs::path& file) {
    const std::string text = readFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Follows one run through inotify: the log's records and the journals the
// installer service writes and removes in turn.
class RunWatcher {
public:
    RunWatcher(fs::path log, fs::path installerDir) : log_(std::move(log)), dir_(std::move(installerDir)) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(fd_, 0);
        ::inotify_add_watch(fd_, log_.parent_path().c_str(), IN_MODIFY | IN_CREATE);
        ::inotify_add_watch(fd_, dir_.c_str(), IN_MODIFY | IN_CREATE | IN_DELETE);
        logStart_ = fs::exists(log_) ? fs::file_size(log_) : 0;
    }
    ~RunWatcher() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunWatcher(const RunWatcher&) = delete;
    RunWatcher& operator=(const RunWatcher&) = delete;

    // Waits for the next change; false once the process has ended.
    bool next(Process& p) {
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            const int rc = ::poll(&pfd, 1, 100);  // a liveness look, not a timing
            if (rc > 0) {
                alignas(inotify_event) char buffer[8192];
                ssize_t n;
                while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
                    for (char* at = buffer; at < buffer + n;) {
                        const auto* e = reinterpret_cast<const inotify_event*>(at);
                        if (e->len > 0 && std::string(e->name) == "journal") {
                            // A journal lives from its creation to its removal,
                            // however short: the events say so, not its presence.
                            if ((e->mask & IN_CREATE) != 0) {
                                ++journal_;
                                inJournal_ = true;
                                maxLines_.resize(static_cast<std::size_t>(journal_) + 1);
                            }
                            if ((e->mask & IN_DELETE) != 0) inJournal_ = false;
                        }
                        at += sizeof(inotify_event) + e->len;
                    }
                }
                update();
                return true;
            }
            if (!p.running()) {
                update();
                return false;
            }
        }
    }
    void update() {
        const std::string text = readFile(log_);
        records_ = countRecords(text.size() > logStart_ ? text.substr(logStart_) : std::string());
        journalLines_ = inJournal_ ? countLines(dir_ / "journal") : 0;
        if (journal_ >= 0) {
            auto& most = maxLines_[static_cast<std::size_t>(journal_)];
            most = std::max(most, journalLines_);
        }
    }
    bool reached(const KillPoint& point) const {
        if (point.source == KillPoint::Log) return records_ >= point.count;
        return journal_ > point.journal || (journal_ == point.journal && (!inJournal_ || journalLines_ >= point.count));
    }
    std::size_t records() const { return records_; }
    const std::vector<std::size_t>& journalSizes() const { return maxLines_; }

private:
    fs::path log_, dir_;
    int fd_ = -1;
    std::uintmax_t logStart_ = 0;
    std::size_t records_ = 0;
    int journal_ = -1;  // the latest journal, counted from 0
    bool inJournal_ = false;
    std::size_t journalLines_ = 0;
    std::vector<std::size_t> maxLines_;
};

class CrashTest : public InstallerTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        InstallerTest::SetUp();
        if (HasFatalFailure()) return;
        log_ = machine_ / "drive_c/Users/root/AppData/Local/Temp/kusched.log";
        installerDir_ = machine_ / "installer";
        fs::create_directories(log_.parent_path());
        fs::create_directories(installerDir_);
        template_ = root_ / "fresh-machine";
        fs::copy(machine_, template_, fs::copy_options::recursive);
    }

    void restoreFreshMachine() {
        fs::remove_all(machine_);
        fs::copy(template_, machine_, fs::copy_options::recursive);
    }

    // Every file of the machine but the log, the cached packages' generated
    // names made one.
    std::multiset<std::string> files() const {
        std::multiset<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(machine_)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), machine_).string();
            if (e.path() == log_) continue;
            if (e.path().parent_path() == machine_ / "drive_c/Windows/Installer" && e.path().extension() == ".msi") {
                rel = "drive_c/Windows/Installer/(cached).msi";
            }
            out.insert(rel);
        }
        return out;
    }

    void expectDatabasesIntact(const std::string& at) {
        int databases = 0;
        for (const auto& e : fs::recursive_directory_iterator(machine_)) {
            if (!e.is_regular_file() || readFile(e.path()).rfind("SQLite format 3", 0) != 0) continue;
            ++databases;
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") << at << ": " << e.path();
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
        EXPECT_GT(databases, 0) << at;
    }

    static std::multiset<std::string> within(const std::multiset<std::string>& all, const std::string& folder) {
        std::multiset<std::string> out;
        for (const auto& f : all) {
            if (f.rfind(folder, 0) == 0) out.insert(f);
        }
        return out;
    }

    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }

    fs::path log_, installerDir_, template_;
};

TEST_P(CrashTest, KilledRunsRecoverOnTheNextRun) {
    // The reference: one clean run, counted as it goes.
    std::size_t records = 0;
    std::vector<std::size_t> journals;
    {
        RunWatcher watch(log_, installerDir_);
        auto p = start({"/s"});
        while (watch.next(*p)) {
        }
        ASSERT_EQ(p->wait(), 0) << log();
        records = watch.records();
        journals = watch.journalSizes();
        std::cout << "reference run: " << records << " log records, journal lines "
                  << ::testing::PrintToString(journals) << "\n";
    }
    ASSERT_GT(records, 40u);
    ASSERT_EQ(journals.size(), 2u) << "one journal per package";
    const auto cleanFiles = files();
    const std::string cleanMetrics = query("HKLM\\Software\\KrtMetrics");
    ASSERT_EQ(occurrences(products(), "Kova 8 Update 60"), 1u);

    // Fifty points over the run: log records from the first to the working
    // folders' removal (the last few records come too close to the exit for
    // a kill to land), journal lines of each package from first to last.
    std::vector<KillPoint> points;
    for (int i = 0; i < kLogPoints; ++i) {
        points.push_back({KillPoint::Log, 1 + static_cast<std::size_t>(i) * (records - 5) / (kLogPoints - 1), 0});
    }
    const int auPoints = kPoints - kLogPoints - kRuntimeJournalPoints;
    for (int j = 0; j < 2; ++j) {
        const int n = j == 0 ? kRuntimeJournalPoints : auPoints;
        for (int i = 0; i < n; ++i) {
            // A journal too short-lived to be read gets its points at its end.
            const std::size_t lines = std::max<std::size_t>(journals[j], 1);
            points.push_back({KillPoint::Journal, 1 + static_cast<std::size_t>(i) * (lines - 1) / (n - 1), j});
        }
    }
    ASSERT_EQ(points.size(), static_cast<std::size_t>(kPoints));

    int killed = 0;
    for (int index = GetParam(); index < kPoints; index += kGroups) {
        const KillPoint& point = points[static_cast<std::size_t>(index)];
        const std::string at = "point " + std::to_string(index) + " (" + point.describe() + ")";
        restoreFreshMachine();
        {
            RunWatcher watch(log_, installerDir_);
            auto p = start({"/s"});
            bool alive = true;
            while (alive && !watch.reached(point)) alive = watch.next(*p);
            if (p->running()) {
                ++killed;
                p.reset();  // SIGKILL, then reaped
            } else {
                ADD_FAILURE() << at << ": the run ended before the point";
            }
        }
        // What the installer service reports now is whole: a product it
        // lists has all its files, one it does not list has none.
        const std::string before = products();
        for (const auto& [name, folder] : kProductFolders) {
            const bool listed = before.find(name) != std::string::npos;
            EXPECT_EQ(within(files(), folder), listed ? within(cleanFiles, folder) : std::multiset<std::string>{})
                << at << ": " << name << (listed ? " listed" : " not listed");
        }
        const int second = run({"/s"});
        ASSERT_EQ(second, 0) << at << "\n" << log();

        expectDatabasesIntact(at);
        EXPECT_FALSE(fs::exists(machine_ / "drive_c/Users/root/AppData/LocalLow/Corvid/Kova/KOVA_INSTALL_FLAG")) << at;
        EXPECT_FALSE(fs::exists(installerDir_ / "journal")) << at;
        const std::string listed = products();
        EXPECT_EQ(occurrences(listed, "Kova 8 Update 60"), 1u) << at << "\n" << listed;
        EXPECT_EQ(occurrences(listed, "Kova Auto Updater"), 1u) << at << "\n" << listed;
        EXPECT_FALSE(workingFilesLeft()) << at;
        // Nothing a half-done install or a dead run wrote is left, nothing
        // the clean run leaves is missing.
        const auto now = files();
        std::vector<std::string> extra, missing;
        std::set_difference(now.begin(), now.end(), cleanFiles.begin(), cleanFiles.end(), std::back_inserter(extra));
        std::set_difference(cleanFiles.begin(), cleanFiles.end(), now.begin(), now.end(), std::back_inserter(missing));
        EXPECT_TRUE(extra.empty()) << at << ": left " << ::testing::PrintToString(extra);
        EXPECT_TRUE(missing.empty()) << at << ": missing " << ::testing::PrintToString(missing);
        // The killed attempt is not counted twice, and the success clears it.
        EXPECT_EQ(query("HKLM\\Software\\KrtMetrics"), cleanMetrics) << at;
    }
    EXPECT_GT(killed, 0);
}

INSTANTIATE_TEST_SUITE_P(TenPointsEach, CrashTest, ::testing::Range(0, kGroups));

}  // namespace
}  // namespace e2e
