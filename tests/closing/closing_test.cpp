// The closing pages and the wizard over them, on real pages, with the
// stand-in deployment library of a runtime installed on the test machine.

#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>

#include <gtest/gtest.h>

#include "base/browsers.h"
#include "base/message_box.h"
#include "base/registry.h"
#include "closing/closing_pages.h"
#include "closing/security_prompts.h"
#include "machine/machine.h"
#include "ui/browser_launcher.h"
#include "ui/title_bar.h"
#include "ui/ui_test_support.h"

namespace {

namespace fs = std::filesystem;
using uitest::asString;
using uitest::eventually;
using uitest::Parallel;

// Cases may run side by side on the one machine: each has a runtime home
// of its own.
std::string testHome() {
    return std::string("C:\\Program Files\\Kova\\krt-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

fs::path host(const std::string& windowsPath) { return machine::Machine::current().hostPath(windowsPath); }

// Records every page the wizard shows; the user's hand waits on it.
class Wizard {
public:
    void onShow(ui::Dialog& d) {
        std::lock_guard lock(mutex_);
        shown_.push_back(&d);
        pages_.push_back(d.pageUrl().substr(d.pageUrl().rfind('/') + 1));
    }
    // The n-th showing (from 0), once it is on screen.
    ui::Dialog* showing(std::size_t n) {
        ui::Dialog* d = nullptr;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex_);
            if (shown_.size() <= n) return false;
            d = shown_[n];
            return true;
        }));
        if (d != nullptr) {
            EXPECT_TRUE(eventually([&] { return d->window().isVisible(); }));
        }
        return d;
    }
    std::vector<std::string> pages() {
        std::lock_guard lock(mutex_);
        return pages_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        shown_.clear();
        pages_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<ui::Dialog*> shown_;
    std::vector<std::string> pages_;
};

std::string js(ui::Dialog& d, const std::string& expression) { return asString(d.window().execJScript(expression)); }
void click(ui::Dialog& d, const std::string& id) { d.window().execJScript("getElement('" + id + "').click()"); }
bool backVisible(ui::Dialog& d) { return js(d, "getElement('back_button').style.visibility") == "visible"; }

class ClosingTest : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped()) return;
        kHome = testHome();
        const fs::path bin = host(kHome + "\\bin");
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::copy_file(KOVA_STANDIN_DIR "/msvcr100.dll", bin / "msvcr100.dll");
        fs::copy_file(KOVA_STANDIN_DIR "/deploy.dll", bin / "deploy.dll");
        ui::setBrowserLauncher(&launcher_);
        setMessageBoxHost(&boxes_);
        context_.settings = &settings_;
        context_.strings = [](unsigned id) { return "string " + std::to_string(id); };
        context_.isConnected = [this] { return online_; };
        context_.onShow = [this](ui::Dialog& d) { wizard_.onShow(d); };
        for (const char* flag : {"IERESTART", "FIREFOXRESTART"}) {
            try {
                Registry::open(Registry::localMachine(), "SOFTWARE\\KovaSoft", Registry::Write).deleteValue(flag);
            } catch (const std::exception&) {
            }
        }
    }
    void TearDown() override {
        setMessageBoxHost(nullptr);
        ui::setBrowserLauncher(nullptr);
        UiTest::TearDown();
    }
    void deployState(const std::string& text) {
        std::ofstream(host(kHome + "\\bin\\deploy.state"), std::ios::trunc) << text;
        fs::remove(host(kHome + "\\bin\\deploy.calls"));
    }
    std::string deployCalls() { return uitest::readFile(host(kHome + "\\bin\\deploy.calls").string()); }

    void finish(bool showVerify, const std::function<void()>& user) {
        sequence([&] {
            Parallel hand(user);
            closing::FinishUIInstallationWithSecurityPrompts(kHome, showVerify, false, "", context_);
        });
    }

    std::string kHome;
    ui::UiSettings settings_{"en", "res:///test/ui/"};
    ui::RecordingBrowserLauncher launcher_;
    RecordingMessageBoxHost boxes_;
    closing::ClosingContext context_;
    Wizard wizard_;
    bool online_ = false;
};

TEST_F(ClosingTest, ThreePanesWithBackAndNextReachTheLibraryAsTheRightQuery) {
    struct Case {
        bool untick;
        const char* query;  // what the restore step sends
    };
    for (const Case c : {Case{true, "flags=00010 number=0"}, Case{false, "flags=00100 number=30"}}) {
        wizard_.reset();
        deployState("status=0\ndecisions=1\n");
        finish(true, [&] {
            ui::Dialog* plugin = wizard_.showing(0);
            ASSERT_TRUE(plugin);
            EXPECT_EQ(js(*plugin, "document.querySelectorAll('#back_button').length + ''"), "0");
            click(*plugin, "next_button");
            ui::Dialog* restore = wizard_.showing(1);
            ASSERT_TRUE(restore);
            EXPECT_TRUE(backVisible(*restore));
            if (c.untick) click(*restore, "restoreCheckboxCtrl");
            click(*restore, "next_button");
            ui::Dialog* complete = wizard_.showing(2);
            ASSERT_TRUE(complete);
            EXPECT_TRUE(backVisible(*complete));
            // The plug-in being off, no verification note whatever was asked.
            EXPECT_EQ(js(*complete, "getComputedStyle(getElement('noteVerify')).display"), "none");
            click(*complete, "back_button");
            restore = wizard_.showing(3);
            ASSERT_TRUE(restore);
            // The box shows the last choice on another showing.
            EXPECT_EQ(std::get<bool>(restore->window().execJScript("getElement('restoreCheckboxCtrl').checked")),
                      !c.untick);
            click(*restore, "back_button");
            plugin = wizard_.showing(4);
            ASSERT_TRUE(plugin);
            click(*plugin, "next_button");
            click(*wizard_.showing(5), "next_button");
            click(*wizard_.showing(6), "close_button");
        });
        EXPECT_EQ(wizard_.pages(),
                  (std::vector<std::string>{"plugin_disabled.html", "restore_security.html", "complete.html",
                                            "restore_security.html", "plugin_disabled.html",
                                            "restore_security.html", "complete.html"}));
        const std::string calls = deployCalls();
        EXPECT_NE(calls.find("flags=10000"), std::string::npos) << calls;
        EXPECT_NE(calls.find("flags=01000 number=30"), std::string::npos) << calls;
        EXPECT_NE(calls.find(c.query), std::string::npos) << calls;
        EXPECT_TRUE(logHas("Adding KovaPlugin pane. It will be shown."));
        EXPECT_TRUE(logHas("Adding  RestoreSecurity pane. It will be shown."));
    }
    EXPECT_TRUE(launcher_.launched().empty());
}

TEST_F(ClosingTest, TitleBarCloseEndsTheWizardAndTheStepsStillRun) {
    deployState("status=1\ndecisions=0\n");
    Registry::create(Registry::localMachine(), "SOFTWARE\\KovaSoft").setString("IERESTART", "1");
    finish(true, [&] {
        ui::Dialog* complete = wizard_.showing(0);
        ASSERT_TRUE(complete);
        EXPECT_FALSE(backVisible(*complete));
        EXPECT_EQ(js(*complete, "getComputedStyle(getElement('restartBrowserCtnr')).display"), "block");
        click(*complete, "restartBrowserCtrl");  // untick: the flags go instead of the browser
        ASSERT_TRUE(uitest::clickTitleBarClose(complete->window().nativeWindowId()));
    });
    EXPECT_EQ(wizard_.pages(), std::vector<std::string>{"complete.html"});
    EXPECT_TRUE(logHas("Cancel is pushed, exit ShowDialogs"));
    EXPECT_TRUE(logHas("The Setup Complete dialog is closed"));
    EXPECT_FALSE(GetRegValueOfStringType("IERESTART", nullptr, "SOFTWARE\\KovaSoft"));
    EXPECT_FALSE(logHas("The installer will restart browser"));
    // The restore step runs only when prompts were hidden.
    EXPECT_EQ(deployCalls().find("flags=00010"), std::string::npos);
}

TEST_F(ClosingTest, RestartLeftTickedRestartsInsteadOfVerifying) {
    deployState("status=1\ndecisions=0\n");
    online_ = true;
    Registry::create(Registry::localMachine(), "SOFTWARE\\KovaSoft").setString("IERESTART", "1");
    finish(true, [&] {
        ui::Dialog* complete = wizard_.showing(0);
        ASSERT_TRUE(complete);
        EXPECT_EQ(js(*complete, "getComputedStyle(getElement('noteVerify')).display"), "none");
        EXPECT_EQ(std::get<bool>(complete->window().execJScript("getElement('restartBrowserCtrl').checked")), true);
        click(*complete, "close_button");
    });
    EXPECT_TRUE(boxes_.shown().empty());
    EXPECT_TRUE(logHas("The browser restart flag is set for the final dialog"));
    EXPECT_TRUE(logHas("The installer will restart browser"));
    EXPECT_FALSE(GetRegValueOfStringType("IERESTART", nullptr, "SOFTWARE\\KovaSoft"));
    EXPECT_TRUE(launcher_.launched().empty());
}

TEST_F(ClosingTest, VerificationPageOnlyWithAConnection) {
    deployState("status=1\ndecisions=0\n");
    for (bool online : {false, true}) {
        online_ = online;
        wizard_.reset();
        launcher_.clear();
        finish(true, [&] {
            ui::Dialog* complete = wizard_.showing(0);
            ASSERT_TRUE(complete);
            EXPECT_EQ(js(*complete, "getComputedStyle(getElement('noteVerify')).display"),
                      online ? "block" : "none");
            click(*complete, "close_button");
        });
        EXPECT_EQ(launcher_.launched(),
                  online ? std::vector<std::string>{browsers::verifyPageUrl()} : std::vector<std::string>{})
            << online;
    }
    EXPECT_TRUE(logHas("Internet Connection not available"));
}

TEST_F(ClosingTest, EmptyHomeShowsNothing) {
    sequence([&] {
        EXPECT_THROW(closing::FinishUIInstallationWithSecurityPrompts("", true, false, "", context_),
                     std::runtime_error);
    });
    EXPECT_TRUE(wizard_.pages().empty());
}

TEST_F(ClosingTest, CompletionPageSponsorTable) {
    struct Row {
        const char* code;
        const char* header;
        const char* note;  // "" none
    };
    const Row rows[] = {
        {"", "headerKova", ""},
        {"SP1", "headerToolbarA", ""},
        {"SP4", "headerToolbarB", ""},
        {"SP8", "headerToolbarC", ""},
        {"SP9", "headerToolbarC", ""},
        {"SP10", "headerKova", "sponsorBackup"},
        {"SP11", "headerKova", "sponsorSecurity"},
        {"SP12", "headerKova", "sponsorExtensions"},
        {"SP15", "headerKova", "sponsorExtensions"},
        {"SP99", "headerKova", "sponsorGeneric"},
    };
    const char* headers[] = {"headerKova", "headerToolbarA", "headerToolbarB", "headerToolbarC"};
    const char* notes[] = {"sponsorBackup", "sponsorSecurity", "sponsorExtensions", "sponsorGeneric"};
    sequence([&] {
        closing::CompleteDialog dialog(settings_, context_.strings);
        for (const auto& row : rows) {
            dialog.sponsor = row.code;
            dialog.show();
            for (const char* h : headers) {
                EXPECT_EQ(js(dialog, std::string("getElement('") + h + "').style.display"),
                          std::string(h) == row.header ? "inline" : "none")
                    << row.code << " " << h;
            }
            for (const char* n : notes) {
                EXPECT_EQ(js(dialog, std::string("getElement('") + n + "').style.display"),
                          std::string(n) == row.note ? "block" : "none")
                    << row.code << " " << n;
            }
            dialog.hide();
        }
    });
    EXPECT_TRUE(logHas("handle sponsor 'SP99' as generic"));
    EXPECT_FALSE(logHas("handle sponsor 'SP10' as generic"));
}

TEST_F(ClosingTest, RestartQuestionOnCloseWithTheBoxUnticked) {
    sequence([&] {
        closing::CompleteDialog dialog(settings_, context_.strings);
        dialog.showRestartBrowser = true;
        for (int answer : {mb::IdCancel, mb::IdOk}) {
            dialog.restartBrowser = false;
            boxes_.answerNext(answer);
            int result = 0;
            {
                Parallel user([&] {
                    ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                    click(dialog, "back_button");
                });
                result = dialog.showModal();
            }
            EXPECT_EQ(result, ui::Dialog::kBack);
            {
                Parallel user([&] {
                    ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                    click(dialog, "close_button");
                });
                result = dialog.showModal();
            }
            EXPECT_EQ(result, ui::Dialog::kNext);
            EXPECT_EQ(dialog.restartBrowser, answer == mb::IdOk);
        }
    });
    const auto shown = boxes_.shown();
    ASSERT_EQ(shown.size(), 2u);  // Back never asks
    EXPECT_EQ(shown[0].caption, "string 3520");
    EXPECT_EQ(shown[0].text, "string 3521");
    EXPECT_EQ(shown[0].flags, mb::OkCancel | mb::DefButton2 | mb::IconWarning | mb::TaskModal);
}

TEST_F(ClosingTest, EveryClosingPageLoadsInEveryLocale) {
    const char* locales[] = {"de", "en", "es", "fr", "it", "ja", "ko", "pt_BR", "sv", "zh_CN", "zh_TW"};
    const char* pages[] = {"complete.html", "restore_security.html", "plugin_disabled.html"};
    sequence([&] {
        std::list<uitest::RecordingHandler> handlers;
        ui::BrowserWindow window;
        for (const char* locale : locales) {
            uitest::RecordingHandler& handler = handlers.emplace_back(locale);
            for (const char* page : pages) {
                uitest::loadAndWait(window, handler, std::string("res:///test/ui/") + page);
                const auto title = handler.waitFor("prop:title");
                ASSERT_TRUE(title) << page << " " << locale;
                ASSERT_EQ(title->size(), 1u);
                EXPECT_FALSE(title->front().empty());
                EXPECT_EQ(asString(window.execJScript("getElement('root').style.visibility")), "visible");
                EXPECT_NE(asString(window.execJScript("getElement('header').textContent.trim()")), "")
                    << page << " " << locale;
                // Every button is labelled.
                EXPECT_EQ(asString(window.execJScript(
                              "Array.prototype.filter.call(document.getElementsByTagName('button'),"
                              " function (b) { return b.textContent.trim() === ''; }).length + ''")),
                          "0")
                    << page << " " << locale;
                EXPECT_EQ(asString(window.execJScript("document.querySelectorAll('.src').length + ''")), "0");
            }
        }
    });
    EXPECT_FALSE(logHas("not found"));
    EXPECT_FALSE(logHas("initLayout"));
    EXPECT_FALSE(logHas("ONERROR"));
}

}  // namespace
