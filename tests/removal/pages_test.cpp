// The removal pages driven by real mouse and key events (xdotool) through
// the whole interactive removal: the list link, unticking one of three,
// Next, the progress page in both views, the completion page's lists and
// "Remind Me Later".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/file_utils.h"
#include "removal/baselines_document.h"
#include "removal/scrub_pages.h"
#include "removal/scrub_sequence.h"
#include "ui/ui_test_support.h"

namespace {

using kscrub::KovaScrubSequence;
using uitest::asString;
using uitest::eventually;
using uitest::Parallel;

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execvp("xdotool", argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

InstalledKova krt(const char* version, int bits) {
    InstalledKova k;
    k.version = KovaVersion(version);
    k.bits = bits;
    k.mode = kModeOrdinary;
    return k;
}

class RemovalPagesTest : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped()) return;
        if (!xdotool({"version"})) GTEST_SKIP() << "xdotool is not available";
        context.uiSettings = &settings_;
        // The 32-bit runtime of the same build stays an installed, secure product.
        context.justInstalled = krt("1.8.0_60-b27", 64);
        context.ruleSetPath = "C:\\no-rule-set\\DeploymentRuleSet.kar";
        context.sources.detect = [this](int) {
            std::lock_guard<std::mutex> lock(mutex_);
            return installed_;
        };
        context.sources.loadBaselines = [] {
            const std::string text = kscrub::writeBaselinesDocument({{"1.8.0", "1.8.0_60", "1.8.0_60", true, {}}});
            return kscrub::SecurityBaselines(xml::Element::load(text.data(), text.size()));
        };
        context.remove = [this](const InstalledKova& k) {
            // Holds the removal until the test has seen the working view.
            eventually([&] { return releaseRemovals_.load(); });
            std::lock_guard<std::mutex> lock(mutex_);
            removed_.push_back(k.version.toString());
            for (auto it = installed_.begin(); it != installed_.end(); ++it) {
                if (kscrub::sameProduct(*it, k)) {
                    installed_.erase(it);
                    break;
                }
            }
        };
        context.pageShown = [this](::ui::Dialog& page) {
            std::lock_guard<std::mutex> lock(mutex_);
            page_ = &page;
            ++pages_;
        };
    }

    // Waits for the `n`th page to be shown and loaded; that page.
    ::ui::Dialog& awaitPage(int n, const std::string& file) {
        ::ui::Dialog* page = nullptr;
        const bool shown = eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            page = page_;
            return pages_ >= n && page != nullptr && page->window().isVisible() && page->loadState() == 2;
        });
        EXPECT_TRUE(shown) << file << " pages " << pages_ << " visible "
                           << (page != nullptr && page->window().isVisible()) << " load "
                           << (page != nullptr ? page->loadState() : -1);
        if (page == nullptr) throw std::runtime_error("no page");
        EXPECT_NE(page->pageUrl().find(file), std::string::npos) << page->pageUrl();
        return *page;
    }

    std::string js(::ui::Dialog& page, const std::string& script) {
        return asString(page.window().execJScript(script));
    }

    // A real click in the middle of the element `selector` selects.
    void click(::ui::Dialog& page, const std::string& selector) {
        const std::string at = js(page, "(function(){var r=document.querySelector('" + selector +
                                             "').getBoundingClientRect();return Math.round(r.left+r.width/2)+' '+"
                                             "Math.round(r.top+r.height/2);})()");
        const auto space = at.find(' ');
        ASSERT_NE(space, std::string::npos) << selector;
        const std::string id = std::to_string(page.window().nativeWindowId());
        ASSERT_TRUE(xdotool({"mousemove", "--window", id, "--sync", at.substr(0, space), at.substr(space + 1)}));
        ASSERT_TRUE(xdotool({"click", "1"})) << selector;
    }

    std::vector<InstalledKova> installed_{krt("1.8.0_45-b15", 64), krt("1.7.0_80-b15", 32), krt("1.6.0_45", 32),
                                          krt("1.8.0_60-b27", 32)};
    std::vector<std::string> removed_;
    std::atomic<bool> releaseRemovals_{false};
    std::mutex mutex_;
    ::ui::Dialog* page_ = nullptr;
    int pages_ = 0;
    KovaScrubSequence::Context context;
    ::ui::UiSettings settings_{"en", "res:///test/ui/"};
};

TEST_F(RemovalPagesTest, ListUntickOneOfThreeNextProgressAndCompletionLists) {
    kscrub::KovaScrubPingData ping;
    sequence([&] {
        Parallel user([&] {
            ::ui::Dialog& prompt = awaitPage(1, "kovascrub.html");
            click(prompt, "#manageListLink a");

            ::ui::Dialog& versions = awaitPage(2, "kovascrub_versions.html");
            EXPECT_EQ(js(versions, "listState()"), "111");
            EXPECT_EQ(js(versions, "document.getElementById('checkbox1').textContent"), "Kova 7 Update 80");
            click(versions, "#checkbox1 input");
            EXPECT_TRUE(eventually([&] { return js(versions, "listState()") == "101"; }));
            EXPECT_EQ(js(versions, "document.getElementById('checkbox1').className"), "content odd");
            click(versions, "#next_button");

            ::ui::Dialog& working = awaitPage(3, "kovascrub_progress.html");
            EXPECT_TRUE(eventually([&] {
                return js(working, "document.getElementById('working_status').textContent") ==
                       "Uninstalling Kova 8 Update 45 (64-bit) (1 of 2)...";
            }));
            EXPECT_EQ(js(working, "String(getElement('next_button').offsetParent === null)"), "true");
            releaseRemovals_ = true;

            ::ui::Dialog& finished = awaitPage(4, "kovascrub_progress.html");
            EXPECT_TRUE(eventually([&] {
                return js(finished, "String(getElement('loader').offsetParent === null && "
                                    "getElement('next_button').offsetParent !== null)") == "true";
            }));
            click(finished, "#viewListLink a");

            ::ui::Dialog& complete = awaitPage(5, "kovascrub_complete.html");
            EXPECT_EQ(js(complete, "getElement('uninstalledList').innerText.trim()"),
                      "Kova 8 Update 45 (64-bit)\nKova(TM) 6 Update 45");
            EXPECT_EQ(js(complete, "getElement('remainingList').innerText.trim()"), "Kova 7 Update 80");
            click(complete, "#next_button");
        });
        ping = KovaScrubSequence::run(false, context);
    });
    EXPECT_EQ(removed_, (std::vector<std::string>{"1.8.0_45-b15", "1.6.0_45"}));
    EXPECT_EQ(ping.createUninstallPing(),
              "unkrt~-22~1.8.0_60:32;unkrt~-20~1.7.0_80:32;unkrt~1~1.8.0_45:64;unkrt~1~1.6.0_45:32;"
              "uninstaller~ua500~XX");
}

TEST_F(RemovalPagesTest, RemindMeLaterRemovesNothing) {
    kscrub::KovaScrubPingData ping;
    sequence([&] {
        Parallel user([&] {
            ::ui::Dialog& prompt = awaitPage(1, "kovascrub.html");
            const std::string id = std::to_string(prompt.window().nativeWindowId());
            ASSERT_TRUE(xdotool({"windowfocus", "--sync", id}));
            EXPECT_TRUE(eventually([&] { return js(prompt, "String(document.hasFocus())") == "true"; }));
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "alt+r"}));
        });
        ping = KovaScrubSequence::run(false, context);
    });
    EXPECT_TRUE(removed_.empty());
    EXPECT_TRUE(ping.isIgnoredByUser());
    EXPECT_EQ(ping.notSelected().size(), 3u);
    EXPECT_EQ(ping.createUninstallPing(),
              "unkrt~-22~1.8.0_60:32;unkrt~-20~1.8.0_45:64;unkrt~-20~1.7.0_80:32;unkrt~-20~1.6.0_45:32;"
              "uninstaller~ua101~XX");
}

TEST_F(RemovalPagesTest, RuleSetPageListsTheCandidatesAndNothingIsRemoved) {
    const std::string ruleSet = "C:\\Windows\\Helio\\Kova\\Deployment\\DeploymentRuleSet.kar";
    const std::filesystem::path host = FileUtils::hostPath(ruleSet);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "rules";
    context.ruleSetPath = ruleSet;
    kscrub::KovaScrubPingData ping;
    sequence([&] {
        Parallel user([&] {
            ::ui::Dialog& page = awaitPage(1, "kovascrub_drs.html");
            EXPECT_EQ(js(page, "getElement('versionList').innerText.trim()"),
                      "Kova 8 Update 45 (64-bit)\nKova 7 Update 80\nKova(TM) 6 Update 45");
            click(page, "#next_button");
        });
        ping = KovaScrubSequence::run(false, context);
    });
    std::filesystem::remove(host);
    EXPECT_TRUE(removed_.empty());
    EXPECT_EQ(ping.createUninstallPing(), "uninstaller~ua102~XX");
}

}  // namespace
