// Keys typed into a shown page reach it: Tab, Enter and Alt+access key,
// sent as real X events with xdotool.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

    // Shows the welcome page, gives it the keyboard and types `keys`; the
    // result of the dialog.
    int type(ui::WelcomeDialog& dialog, const std::vector<std::vector<std::string>>& steps) {
        int result = 0;
        {
            Parallel user([&] {
                ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                const std::string id = std::to_string(dialog.window().nativeWindowId());
                ASSERT_NE(id, "0");
                ASSERT_TRUE(xdotool({"windowfocus", "--sync", id}));
                ASSERT_TRUE(eventually([&] {
                    return asString(dialog.window().execJScript(
                               "document.hasFocus() ? document.activeElement.id : ''")) ==
                           "install_button";
                }));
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
            result = dialog.showModal();
        }
        return result;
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

}  // namespace
