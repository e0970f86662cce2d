// The download window and its controller: the estimate the downloader's
// reports produce, the window closing by itself at the end of a download,
// Cancel (button, Esc, Enter, close box) cancelling a real download, and
// the connection-error dialog's Retry, Cancel and help link.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/locale.h"
#include "base/string_table.h"
#include "net/net_test_support.h"
#include "ui/browser_launcher.h"
#include "ui/download_dialog.h"
#include "ui/gtk_download_dialog.h"
#include "ui_test_support.h"

// From gdk/gdkx.h, whose X11 macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new nettest::Environment);

using uitest::eventually;
using uitest::Parallel;

class FakeStopwatch : public ui::DownloadDialogController::Stopwatch {
public:
    explicit FakeStopwatch(std::atomic<std::uint32_t>& now) : now_(now), start_(now) {}
    std::uint32_t elapsedMs() override { return now_ - start_; }

private:
    std::atomic<std::uint32_t>& now_;
    std::uint32_t start_;
};

ui::DownloadDialogController::StopwatchFactory fakeClock(std::atomic<std::uint32_t>& now) {
    return [&now] { return std::make_unique<FakeStopwatch>(now); };
}

TEST(DownloadDialogController, ReportsBecomeBarAndTimeLeft) {
    struct Report {
        std::uint32_t ms;
        int received;
        int total;
    };
    const struct {
        const char* what;
        std::vector<Report> reports;
        bool moved;
        int bar;
        const char* text;
    } cases[] = {
        {"a quarter after 30 s", {{0, 1, 100}, {30000, 25, 100}}, true, 250, "Estimated time left: 1 min 30 sec"},
        {"1 % after 40 s", {{0, 1, 100}, {40000, 1, 100}}, true, 10, "Estimated time left: 1 hour 6 min 0 sec"},
        {"0.5 % after 100 s", {{0, 1, 1000}, {100000, 5, 1000}}, true, 5,
         "Estimated time left: 5 hours 31 min 40 sec"},
        {"99 % after 99 s", {{0, 1, 100}, {99000, 99, 100}}, true, 990, "Estimated time left: 1 sec"},
        {"last of several reports counts", {{0, 1, 100}, {3000, 10, 100}, {60000, 50, 100}}, true, 500,
         "Estimated time left: 1 min 0 sec"},
        {"past 100 % counts as done", {{0, 1, 100}, {10000, 150, 100}}, true, 1000, "Estimated time left: 0 sec"},
        {"first report only starts the clock", {{30000, 25, 100}}, false, 0, ""},
        {"nothing in the first two seconds", {{0, 1, 100}, {2000, 50, 100}}, false, 0, ""},
        {"a total of 0 bytes", {{0, 0, 0}, {30000, 25, 0}, {60000, 50, 0}}, false, 0, ""},
        {"unknown total", {{0, 10, -1}, {30000, 25, -1}}, false, 0, ""},
        {"0.1 % shows nothing yet", {{0, 1, 1000}, {30000, 1, 1000}}, false, 0, ""},
    };
    for (const auto& c : cases) {
        ui::CDownloadDialog dialog;
        std::atomic<std::uint32_t> now{5000};
        ui::DownloadDialogController controller(dialog, fakeClock(now));
        for (const auto& r : c.reports) {
            now = 5000 + r.ms;
            controller.onProgress(r.received, r.total);
        }
        const auto tick = dialog.tick();
        EXPECT_FALSE(tick.done) << c.what;
        EXPECT_EQ(tick.moved, c.moved) << c.what;
        if (c.moved) {
            EXPECT_EQ(tick.barPosition, c.bar) << c.what;
            EXPECT_EQ(tick.timeLeft, c.text) << c.what;
        }
    }
}

TEST(DownloadDialogController, FinishedMarksTheDialogDone) {
    ui::CDownloadDialog dialog;
    ui::DownloadDialogController controller(dialog);
    EXPECT_FALSE(controller.isRunning());
    controller.onFinished();
    EXPECT_TRUE(dialog.isDone());
    EXPECT_TRUE(dialog.tick().done);
    // Without a window the dialog only waits for the end.
    EXPECT_EQ(dialog.doModal(), ui::kIdOk);
}

TEST(DownloadDialogController, CancelWithoutDownloaderStillCloses) {
    ui::CDownloadDialog dialog;
    ui::DownloadDialogController controller(dialog);
    dialog.setCancelHandler(&controller);
    EXPECT_TRUE(dialog.cancelPressed());
}

TEST(DownloadDialogTexts, EveryLanguageHasEveryText) {
    const auto languages = ui::downloadWindowLanguages();
    ASSERT_EQ(languages.size(), 11u);
    const auto english = ui::downloadWindowTexts("en");
    for (const auto& lang : languages) {
        const auto t = ui::downloadWindowTexts(lang);
        const std::string* mine[] = {&t.caption, &t.heading, &t.productLine1, &t.productLine2, &t.visitUs};
        const std::string* theirs[] = {&english.caption, &english.heading, &english.productLine1,
                                       &english.productLine2, &english.visitUs};
        for (std::size_t i = 0; i < std::size(mine); ++i) {
            EXPECT_FALSE(mine[i]->empty()) << lang << " " << i;
            if (lang != "en") {
                EXPECT_NE(*mine[i], *theirs[i]) << lang << " " << i;
            }
        }
        ui::LinkText link;
        ASSERT_TRUE(ui::splitLinkText(t.visitUs, &link)) << lang;
        EXPECT_EQ(link.link, ui::vendorSiteName()) << lang;
        EXPECT_FALSE(link.before.empty()) << lang;

        const auto e = ui::errorHelpTexts(lang);
        EXPECT_EQ(e.caption, StringResource::string(2004, lang)) << lang;
        EXPECT_NE(e.retry.find('&'), std::string::npos) << lang;
        EXPECT_FALSE(e.cancel.empty()) << lang;

        // Each of the four estimates fits its language's format.
        for (const auto& [seconds, percent] : std::vector<std::pair<double, double>>{
                 {3600, 10}, {40, 1}, {30, 25}, {1, 50}}) {
            std::string text;
            EXPECT_NO_THROW(text = ui::timeLeftText(seconds, percent, lang)) << lang << " " << percent;
            EXPECT_FALSE(text.empty()) << lang;
            EXPECT_EQ(text.find('%'), std::string::npos) << lang << ": " << text;
        }
        ui::CErrorHelpDialog help(2029);
        StringResource::setThreadLanguage(lang);
        ui::CErrorHelpDialog localHelp(2029);
        StringResource::setThreadLanguage("en");
        EXPECT_FALSE(localHelp.message().empty()) << lang;
        EXPECT_EQ(localHelp.message(), StringResource::string(2029, lang)) << lang;
        if (lang != "en") {
            EXPECT_NE(localHelp.message(), help.message()) << lang;
        }
        EXPECT_EQ(localHelp.helpAddress(), StringResource::string(2034, "en"));
    }
    // An alias finds its language, an unknown one falls back to English.
    EXPECT_EQ(ui::downloadWindowTexts("xx").caption, english.caption);
    EXPECT_EQ(ui::timeLeftText(30, 25, "xx"), "Estimated time left: 1 min 30 sec");
    EXPECT_EQ(ui::timeLeftText(30, 0.1, "en"), "");
}

TEST(ErrorHelpDialog, RecordingHostAnswersFromItsScript) {
    ui::RecordingErrorHelpHost host;
    EXPECT_EQ(ui::CErrorHelpDialog(2029).doModal(), ui::kIdCancel);  // no host: nobody can retry
    ui::setErrorHelpHost(&host);
    host.answerNext(ui::kIdOk);
    EXPECT_EQ(ui::CErrorHelpDialog(2029).doModal(), ui::kIdOk);
    EXPECT_EQ(ui::CErrorHelpDialog(2029).doModal(), ui::kIdCancel);
    ui::setErrorHelpHost(nullptr);
    EXPECT_EQ(host.shown(), (std::vector<unsigned>{2029, 2029}));
}

// --- The real windows

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
        }
        execvp("xdotool", argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// UI thread: the shown toplevel of that name, or null.
GtkWidget* shownWindow(const std::string& name) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (name == gtk_widget_get_name(widget) && gtk_widget_get_mapped(widget)) {
            found = widget;
        }
    }
    g_list_free(windows);
    return found;
}

bool waitForWindow(const std::string& name) {
    return eventually([&] {
        bool shown = false;
        ui::UIThread().run([&] { shown = shownWindow(name) != nullptr; });
        return shown;
    });
}

std::string windowId(const std::string& name) {
    unsigned long id = 0;
    ui::UIThread().run([&] {
        if (GtkWidget* w = shownWindow(name)) {
            id = gdk_x11_window_get_xid(gtk_widget_get_window(w));
        }
    });
    return std::to_string(id);
}

// UI thread: the label of a window whose text contains `part`.
GtkWidget* findLabel(GtkWidget* widget, const std::string& part) {
    if (GTK_IS_LABEL(widget)) {
        const std::string text = gtk_label_get_text(GTK_LABEL(widget));
        return text.find(part) != std::string::npos ? widget : nullptr;
    }
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
            found = findLabel(GTK_WIDGET(c->data), part);
        }
        g_list_free(children);
    }
    return found;
}

// Clicks a link of a shown window as the toolkit would; true when found.
bool activateLink(const std::string& window, const std::string& text) {
    bool found = false;
    ui::UIThread().run([&] {
        GtkWidget* w = shownWindow(window);
        GtkWidget* label = w != nullptr ? findLabel(w, text) : nullptr;
        if (label != nullptr) {
            found = true;
            gboolean handled = FALSE;
            g_signal_emit_by_name(label, "activate-link", "ignored", &handled);
        }
    });
    return found;
}

class DownloadWindowTest : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        site_.start();
        site_.addFile("/config.xml", "<?xml version=\"1.0\"?>\n<kova-update>\n"
                                     "  <information version=\"1.0\" xml:lang=\"en\">\n    <msi-url>" +
                                         site_.baseUrl("download.kova.com") + "/esd" +
                                         "</msi-url>\n  </information>\n</kova-update>\n");
        site_.addFile("/esd/f0.bin", std::string(4000, 'k'));
        vendor::Fault hold;
        hold.method = "GET";
        hold.hold = true;
        site_.setFault("/esd/f0.bin", hold);
        dir_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(nettest::hostFile(dir_));
        ui::setDownloadWindowHost(&host_);
        ui::setErrorHelpHost(&errorHost_);
        ui::setBrowserLauncher(&launcher_);
    }
    void TearDown() override {
        ui::setDownloadWindowHost(nullptr);
        ui::setErrorHelpHost(nullptr);
        ui::setBrowserLauncher(nullptr);
        UiTest::TearDown();
    }

    static vendor::VendorSite::Options tls() {
        vendor::VendorSite::Options o;
        o.mode = vendor::VendorSite::Mode::Tls;
        return o;
    }

    // Runs a real download of one held file under the window; `user` acts
    // once the window is up and the file's request is held. The window's
    // result; `cancelled` tells how the download ended.
    int download(const std::function<void()>& user, bool* cancelled) {
        int result = 0;
        sequence([&] {
            ui::CDownloadDialog dialog;
            ui::DownloadDialogController controller(dialog);
            dialog.setCancelHandler(&controller);
            InstallerDownloader downloader(site_.baseUrl("update.kova.com") + "/config.xml",
                                           Locale::fromName("en"), &controller, {2});
            EXPECT_TRUE(controller.isRunning());
            FileRequest file;
            file.name = "f0.bin";
            file.path = nettest::machineFile(dir_ + "\\f0.bin");
            downloader.downloadFiles({file});
            {
                Parallel act([&] {
                    ASSERT_TRUE(waitForWindow("kova-download-window"));
                    ASSERT_TRUE(site_.waitForHeld(1));
                    user();
                });
                result = dialog.doModal();
            }
            site_.releaseHeld();
            try {
                downloader.waitForCompletion();
                *cancelled = false;
            } catch (const InstallerDownloader::CancelledError&) {
                *cancelled = true;
            }
            EXPECT_FALSE(controller.isRunning());
        });
        return result;
    }

    bool focusAndType(const std::string& window, const std::string& key) {
        const std::string id = windowId(window);
        return id != "0" && xdotool({"windowfocus", "--sync", id}) &&
               xdotool({"key", "--clearmodifiers", key});
    }

    bool haveXdotool() { return xdotool({"version"}); }

    vendor::VendorSite site_{tls()};
    std::string dir_;
    ui::GtkDownloadWindowHost host_;
    ui::GtkErrorHelpHost errorHost_;
    ui::RecordingBrowserLauncher launcher_;
};

TEST_F(DownloadWindowTest, ClosesByItselfWhenTheDownloadFinishes) {
    bool cancelled = true;
    const int result = download(
        [&] {
            // The site link goes to the default browser; the window stays.
            EXPECT_TRUE(activateLink("kova-download-window", ui::vendorSiteName()));
            EXPECT_EQ(launcher_.launched(), std::vector<std::string>{ui::vendorSiteUrl()});
            EXPECT_TRUE(waitForWindow("kova-download-window"));
            site_.releaseHeld();
        },
        &cancelled);
    EXPECT_EQ(result, ui::kIdOk);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(uitest::readFile(nettest::hostFile(dir_ + "/f0.bin").string()), std::string(4000, 'k'));
}

TEST_F(DownloadWindowTest, ADownloadDoneBeforeTheWindowClosesItAtStart) {
    sequence([&] {
        ui::CDownloadDialog dialog;
        ui::DownloadDialogController controller(dialog);
        controller.onFinished();
        EXPECT_EQ(dialog.doModal(), ui::kIdOk);
    });
}

TEST_F(DownloadWindowTest, CancelButtonAndCloseBoxCancelTheDownload) {
    for (const int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        bool cancelled = false;
        const int result = download(
            [&] {
                ui::UIThread().run([&] {
                    gtk_dialog_response(GTK_DIALOG(shownWindow("kova-download-window")), response);
                });
            },
            &cancelled);
        EXPECT_EQ(result, ui::kIdCancel) << response;
        EXPECT_TRUE(cancelled) << response;
        EXPECT_FALSE(std::filesystem::exists(nettest::hostFile(dir_ + "/f0.bin"))) << response;
    }
}

TEST_F(DownloadWindowTest, EscapeAndEnterCancelTheDownload) {
    if (!haveXdotool()) {
        GTEST_SKIP() << "xdotool is not available";
    }
    for (const std::string key : {"Escape", "Return"}) {
        bool cancelled = false;
        const int result =
            download([&] { ASSERT_TRUE(focusAndType("kova-download-window", key)) << key; }, &cancelled);
        EXPECT_EQ(result, ui::kIdCancel) << key;
        EXPECT_TRUE(cancelled) << key;
    }
}

TEST_F(DownloadWindowTest, ErrorHelpRetryCancelAndHelpLink) {
    if (!haveXdotool()) {
        GTEST_SKIP() << "xdotool is not available";
    }
    const struct {
        const char* key;
        int result;
    } cases[] = {{"Return", ui::kIdOk}, {"alt+r", ui::kIdOk}, {"Escape", ui::kIdCancel}};
    for (const auto& c : cases) {
        launcher_.clear();
        int result = 0;
        sequence([&] {
            ui::CErrorHelpDialog dialog(2029);
            Parallel user([&] {
                ASSERT_TRUE(waitForWindow("kova-error-help"));
                // The help link opens the help page and leaves the dialog up.
                EXPECT_TRUE(activateLink("kova-error-help", StringResource::string(2034, "en")));
                EXPECT_EQ(launcher_.launched(), std::vector<std::string>{StringResource::string(2034, "en")});
                ASSERT_TRUE(waitForWindow("kova-error-help"));
                ASSERT_TRUE(focusAndType("kova-error-help", c.key)) << c.key;
            });
            result = dialog.doModal();
        });
        EXPECT_EQ(result, c.result) << c.key;
    }
}

}  // namespace
