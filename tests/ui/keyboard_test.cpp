// Keys typed into a shown page reach it: Tab, Enter and Alt+access key,
// sent as real X events with xdotool.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/message_box.h"

#include "ui/pages.h"
#include "ui_test_support.h"

namespace {

using uitest::asString;
using uitest::eventually;
using uitest::Parallel;

// Runs xdotool with a fixed argument vector; true when it exits with 0.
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

class KeyboardTest : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!xdotool({"version"})) {
            GTEST_SKIP() << "xdotool is not available";
        }
    }

    // Shows `dialog`, gives it the keyboard and, once `focused` has the
    // focus, runs `user` on a thread of its own; the result of the dialog.
    static int interact(ui::Dialog& dialog, const std::string& focused,
                        const std::function<void()>& user) {
        int result = 0;
        {
            Parallel thread([&] {
                ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                const std::string id = std::to_string(dialog.window().nativeWindowId());
                ASSERT_NE(id, "0");
                ASSERT_TRUE(xdotool({"windowfocus", "--sync", id}));
                ASSERT_TRUE(eventually([&] {
                    return asString(dialog.window().execJScript(
                               "document.hasFocus() ? document.activeElement.id : ''")) == focused;
                }));
                user();
                // A failed step must not leave the dialog waiting for ever.
                if (::testing::Test::HasFailure()) {
                    dialog.endDialog(-1);
                }
            });
            result = dialog.showModal();
        }
        return result;
    }

    // Types `steps` into the welcome page; the result of the dialog.
    int type(ui::WelcomeDialog& dialog, const std::vector<std::vector<std::string>>& steps) {
        return interact(dialog, "install_button", [&] {
            for (const auto& step : steps) {
                if (step[0] == "expect-focus") {
                    EXPECT_TRUE(eventually([&] {
                        return asString(dialog.window().execJScript("document.activeElement.id")) ==
                               step[1];
                    })) << step[1];
                } else {
                    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", step[0]})) << step[0];
                }
            }
        });
    }

    ui::UiSettings settings_{"en", "res:///test/ui/"};
};

TEST_F(KeyboardTest, TabMovesTheFocusAndEnterPressesTheButton) {
    sequence([&] {
        ui::WelcomeDialog dialog(settings_);
        const int result = type(dialog, {{"shift+Tab"}, {"expect-focus", "cancel_button"},
                                         {"Tab"}, {"expect-focus", "install_button"},
                                         {"shift+Tab"}, {"expect-focus", "cancel_button"},
                                         {"Return"}});
        EXPECT_EQ(result, ui::Dialog::kClosed);
    });
}

TEST_F(KeyboardTest, AltAccessKeysActivateTheirElements) {
    sequence([&] {
        ui::WelcomeDialog dialog(settings_);
        EXPECT_FALSE(dialog.changeFolder);
        const int result = type(dialog, {{"alt+c"}, {"alt+i"}});
        EXPECT_EQ(result, ui::Dialog::kNext);
        EXPECT_TRUE(dialog.changeFolder);
    });
}

TEST_F(KeyboardTest, EscapeCancelsTheWelcomePageAndClosesTheErrorPage) {
    RecordingMessageBoxHost boxes;
    setMessageBoxHost(&boxes);
    sequence([&] {
        // Welcome: Esc asks the cancel question; No keeps the page, Yes ends it.
        ui::WelcomeDialog welcome(settings_);
        ui::CancelConfirmation confirmation("8 Update 401", ui::programStrings());
        welcome.setCancelHandler(&confirmation);
        boxes.answerNext(mb::IdNo);
        boxes.answerNext(mb::IdYes);
        const int cancelled = interact(welcome, "install_button", [&] {
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
            ASSERT_TRUE(eventually([&] { return boxes.shown().size() == 1u; }));
            EXPECT_EQ(welcome.result(), 0);
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
        });
        EXPECT_EQ(cancelled, ui::Dialog::kClosed);
        EXPECT_EQ(boxes.shown().size(), 2u);

        // Error: Esc is the Close button.
        ui::ErrorDialog error(settings_);
        error.errorCode = 1603;
        const int closed = interact(error, "close_button", [&] {
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
        });
        EXPECT_EQ(closed, ui::Dialog::kNext);

        // Progress: the installation goes on; Esc reaches the page and does
        // nothing more.
        ui::ProgressDialog progress(settings_);
        progress.show();
        const std::string id = std::to_string(progress.window().nativeWindowId());
        ASSERT_TRUE(xdotool({"windowfocus", "--sync", id}));
        ASSERT_TRUE(eventually([&] {
            return std::get<bool>(progress.window().execJScript("document.hasFocus()"));
        }));
        progress.window().execJScript(
            "window.escapes = 0; document.addEventListener('keydown', function () { ++escapes; })");
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
        ASSERT_TRUE(eventually([&] {
            return asString(progress.window().execJScript("escapes + ''")) == "1";
        }));
        EXPECT_EQ(progress.result(), 0);
        EXPECT_TRUE(progress.window().isVisible());
        progress.hide();
    });
    setMessageBoxHost(nullptr);
    EXPECT_EQ(boxes.shown().size(), 2u);
}

TEST_F(KeyboardTest, ErrorCodeCanBeSelectedAndCopied) {
    sequence([&] {
        ui::ErrorDialog error(settings_);
        error.errorCode = 1603;
        const int closed = interact(error, "close_button", [&] {
            // What a user does with the mouse: select the line, then Ctrl+C.
            const std::string selected = asString(error.window().execJScript(R"((function () {
              var range = document.createRange();
              range.selectNodeContents(getElement('error_code_line'));
              var selection = window.getSelection();
              selection.removeAllRanges();
              selection.addRange(range);
              return selection.toString();
            })())"));
            EXPECT_NE(selected.find("1603"), std::string::npos) << selected;
            ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+c"}));
            std::string copied;
            EXPECT_TRUE(eventually([&] {
                ui::UIThread().run([&] {
                    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
                    copied = text != nullptr ? text : "";
                    g_free(text);
                });
                return copied.find("1603") != std::string::npos;
            }, std::chrono::seconds(5))) << copied;
            error.window().execJScript("getElement('close_button').click()");
        });
        EXPECT_EQ(closed, ui::Dialog::kNext);
    });
}

}  // namespace
