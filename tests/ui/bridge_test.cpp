// The browser window, the res scheme and both directions of the bridge,
// driven through real pages.

#include <gtest/gtest.h>

#include "ui/browser_launcher.h"
#include "ui/browser_window.h"
#include "ui/resources.h"
#include "ui/script_text.h"
#include "title_bar.h"
#include "ui_test_support.h"

namespace {

using uitest::asString;
using uitest::eventually;
using uitest::RecordingHandler;

const char* kBridgePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge</title></head>
<body>
<a id="hash" href="#">hash</a>
<a id="web" href="https://www.kova.example/outside">web</a>
<a id="file" href="file:///etc/passwd">file</a>
<a id="page" href="second.html">second</a>
<div id="out"></div>
</body></html>)";

// The failing statement is on line 4 of the page.
const char* kBrokenPage = "<!DOCTYPE html>\n<html><head><title>broken</title></head>\n<body><script>\n"
                          "undefinedFunction();\n</script></body></html>";

const char* kSecondPage = R"(<!DOCTYPE html><html><head><title>second</title></head><body>2</body></html>)";

class BridgeTest : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ui::Resources::addOverlay("bridge.html", kBridgePage);
        ui::Resources::addOverlay("second.html", kSecondPage);
        ui::Resources::addOverlay("broken.html", kBrokenPage);
        ui::setBrowserLauncher(&launcher_);
    }
    void TearDown() override {
        ui::setBrowserLauncher(nullptr);
        UiTest::TearDown();
    }
    static std::string url(const std::string& page) { return "res:///test/ui/" + page; }

    // Sends a marker through the bridge and waits for it: every message
    // posted before it has then been handled.
    void sync(ui::BrowserWindow& window, RecordingHandler& handler) {
        const std::string name = "sync" + std::to_string(++syncs_);
        window.execJScript("external.notify('" + name + "')");
        ASSERT_TRUE(handler.waitFor(name));
    }

    ui::RecordingBrowserLauncher launcher_;
    int syncs_ = 0;
};

TEST_F(BridgeTest, ArgumentsArriveAsTextByTheConversionRules) {
    const struct {
        const char* args;
        std::vector<std::string> params;
    } cases[] = {
        {"'changeFolder', 1", {"1"}},
        {"'n', true, false", {"True", "False"}},
        {"'n', 42.5, -7, 0", {"42.5", "-7", "0"}},
        {"'n', 0.1 + 0.2", {"0.3"}},
        {"'n', 1e21", {"1E+21"}},
        {"'n', 'text', ''", {"text", ""}},
        {"'n', undefined", {""}},
        {"'n', [1, 2]", {"1,2"}},
        {"'n', {toString: function () { return 'obj'; }}", {"obj"}},
        {"'n', '\\u65e5\\u672c'", {"\xE6\x97\xA5\xE6\x9C\xAC"}},
        {"'n'", {}},
    };
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        for (const auto& c : cases) {
            handler.clear();
            window.execJScript(std::string("external.notify(") + c.args + ")");
            const std::string args = c.args;
            const std::string name = args.substr(1, args.find('\'', 1) - 1);
            EXPECT_EQ(handler.waitFor(name), c.params) << c.args;
        }
    });
}

TEST_F(BridgeTest, NullAndMisspelledMembersFailInThePage) {
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        handler.clear();
        EXPECT_THROW(window.execJScript("external.notify('n', null)"), std::runtime_error);
        EXPECT_THROW(window.execJScript("external.Notify('n')"), std::runtime_error);
        EXPECT_EQ(asString(window.execJScript("typeof external.Notify")), "undefined");
        window.execJScript("external.notify()");  // logged, never reaches the handler
        sync(window, handler);
        for (const auto& c : handler.calls()) {
            EXPECT_NE(c.name, "n");
        }
        EXPECT_TRUE(eventually([&] { return logHas("external.notify: no parameters specified"); }));
        EXPECT_TRUE(logHas("script->Invoke failed with"));
    });
}

TEST_F(BridgeTest, GetLocaleIsSynchronousAndComesFromTheHandler) {
    sequence([&] {
        RecordingHandler german("de");  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, german, url("bridge.html"));
        EXPECT_EQ(asString(window.execJScript("external.getLocale()")), "de");
        RecordingHandler swedish("sv");
        uitest::loadAndWait(window, swedish, url("bridge.html"));
        EXPECT_EQ(asString(window.execJScript("external.getLocale()")), "sv");
    });
}

TEST_F(BridgeTest, QuotedTextSurvivesTheRoundTripThroughThePage) {
    const std::string texts[] = {
        "C:\\Program Files\\Kova\\",
        "it's \"quoted\"",
        "line\r\nbreak\nand\rmore",
        "sep\xE2\x80\xA8" "ara\xE2\x80\xA9tors",
        "</script><b>not markup</b>",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC3\xA4\xC3\xB6",
        "",
    };
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        for (const auto& text : texts) {
            window.execJScript("document.getElementById('out').textContent = " + ui::jsQuote(text));
            EXPECT_EQ(asString(window.execJScript("document.getElementById('out').textContent")), text);
            handler.clear();
            window.execJScript("external.notify('echo', document.getElementById('out').textContent)");
            EXPECT_EQ(handler.waitFor("echo"), std::vector<std::string>{text});
        }
    });
}

TEST_F(BridgeTest, ExecJScriptFromTheSequenceAndTheUiThread) {
    RecordingHandler handler;  // outlives the window that calls it
    ui::BrowserWindow window;
    sequence([&] { uitest::loadAndWait(window, handler, url("bridge.html")); });

    // On the UI thread the main loop turns until the reply is in.
    EXPECT_EQ(std::get<double>(window.execJScript("1+1")), 2.0);
    EXPECT_EQ(std::get<bool>(window.execJScript("1 < 2")), true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(window.execJScript("undefined")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(window.execJScript("document.body")));
    EXPECT_THROW(window.execJScript("throw new Error('boom')"), std::runtime_error);

    sequence([&] {
        EXPECT_EQ(std::get<double>(window.execJScript("1+1")), 2.0);
        EXPECT_EQ(asString(window.execJScript("document.title")), "bridge");
        try {
            window.execJScript("no_such_function()");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("JScript execution error"), std::string::npos);
        }
    });
}

TEST_F(BridgeTest, ExecJScriptWithoutWindowIsALogicError) {
    ui::BrowserWindow window;
    try {
        window.execJScript("1");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("browser control does not exist"), std::string::npos);
    }
}

TEST_F(BridgeTest, BridgeAcceptsOnlyArraysOfStrings) {
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        handler.clear();
        const char* channel = "window.webkit.messageHandlers.kovaExternal.postMessage";
        window.execJScript(std::string(channel) + "('notify')");
        window.execJScript(std::string(channel) + "(['notify', 'bad', 1])");
        window.execJScript(std::string(channel) + "([7])");
        window.execJScript(std::string(channel) + "({0: 'notify', 1: 'bad', length: 2})");
        window.execJScript(std::string(channel) + "(['notify', 'good'])");
        sync(window, handler);
        std::vector<std::string> names;
        for (const auto& c : handler.calls()) {
            names.push_back(c.name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"good", "sync1"}));
        EXPECT_TRUE(logHas("Bridge message refused"));
    });
}

TEST_F(BridgeTest, PageLogAndScriptErrorsReachTheLog) {
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        window.execJScript("external.log('WARNING', 'from ', 'page')");
        EXPECT_TRUE(eventually([&] { return logHas("\tWARNING: from page\r\n"); }));
        // Message and address quoted, the line number bare.
        uitest::loadAndWait(window, handler, url("broken.html"));
        sync(window, handler);
        const std::string text = log();
        const auto record = text.find("\tERROR: DISPID_HTMLWINDOWEVENTS_ONERROR: \"");
        ASSERT_NE(record, std::string::npos) << text;
        const std::string line = text.substr(record, text.find("\r\n", record) - record);
        EXPECT_NE(line.find("undefinedFunction"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("\",\"res:///test/ui/broken.html\",4")) << line;
    });
}

TEST_F(BridgeTest, HashLinksAndOutsideAddressesNeverNavigateTheWindow) {
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        const std::string start = window.currentUri();
        window.execJScript("document.getElementById('hash').click()");
        window.execJScript("document.getElementById('web').click()");
        window.execJScript("document.getElementById('file').click()");
        window.execJScript("window.location.href = 'https://www.kova.example/scripted'");
        window.execJScript("window.open('https://www.kova.example/popup')");
        ASSERT_TRUE(eventually([&] { return !launcher_.launched().empty(); }));
        // A page load afterwards shows the earlier requests were all decided.
        window.execJScript("document.getElementById('page').click()");
        ASSERT_TRUE(eventually([&] { return window.currentUri().ends_with("second.html"); }));
        EXPECT_EQ(launcher_.launched(),
                  std::vector<std::string>{"https://www.kova.example/outside"});
        EXPECT_TRUE(start.ends_with("bridge.html"));
        EXPECT_TRUE(logHas("Navigation refused: https://www.kova.example/scripted"));
    });
}

TEST_F(BridgeTest, MissingResourceIsANavigationError) {
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("no_such_page.html"));
        const auto calls = handler.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().name, "error");
        for (const auto& c : calls) {
            EXPECT_NE(c.name, "complete");
        }
        EXPECT_TRUE(logHas("DISPID_NAVIGATEERROR: \"res:///test/ui/no_such_page.html\""));
        EXPECT_THROW(window.load("https://www.kova.example/", &handler), std::runtime_error);
    });
}

TEST_F(BridgeTest, ExecuteRunsActionsAndReportsFailures) {
    ui::UIThread thread;
    try {
        thread.execute(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("NULL action"), std::string::npos) << e.what();
    }
    sequence([&] {
        bool onUi = false;
        thread.run([&] { onUi = ui::UIThread::isUiThread(); });
        EXPECT_TRUE(onUi);
        try {
            thread.run([] { throw std::runtime_error("inner failure"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("action failed"), std::string::npos);
        }
    });
    EXPECT_TRUE(logHas("Action thrown an exception: inner failure"));
}

TEST_F(BridgeTest, TitleBarCloseOnlyReachesOnClose) {
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        window.show();
        const unsigned long id = window.nativeWindowId();
        ASSERT_NE(id, 0u);
        auto closes = [&] {
            int n = 0;
            for (const auto& c : handler.calls()) {
                n += c.name == "close" ? 1 : 0;
            }
            return n;
        };
        ASSERT_TRUE(uitest::clickTitleBarClose(id));
        EXPECT_EQ(closes(), 1);
        EXPECT_TRUE(uitest::isShown(id));
        // A greyed close button refuses the request; the program's own close
        // still gets through.
        window.enableCloseButton(false);
        ASSERT_TRUE(uitest::clickTitleBarClose(id));
        EXPECT_EQ(closes(), 1);
        EXPECT_TRUE(uitest::isShown(id));
        window.close();
        EXPECT_EQ(closes(), 2);
        window.enableCloseButton(true);
        ASSERT_TRUE(uitest::clickTitleBarClose(id));
        EXPECT_EQ(closes(), 3);
        EXPECT_TRUE(uitest::isShown(id));
        EXPECT_TRUE(window.exists());
    });
}

TEST_F(BridgeTest, WindowIsHiddenUntilShownAndScaledForDpi) {
    ui::BrowserWindow::setSystemDpiOverride(144);
    sequence([&] {
        RecordingHandler handler;  // outlives the window that calls it
        ui::BrowserWindow window;
        uitest::loadAndWait(window, handler, url("bridge.html"));
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(window.clientSize(), (ui::Size{750, 531}));
        window.show();
        EXPECT_TRUE(window.isVisible());
        // The page itself keeps the size it was laid out for.
        EXPECT_TRUE(eventually([&] {
            return asString(window.execJScript("window.innerWidth + 'x' + window.innerHeight")) == "500x354";
        })) << asString(window.execJScript("window.innerWidth + 'x' + window.innerHeight"));
        window.hide();
        EXPECT_FALSE(window.isVisible());
        window.destroy();
        EXPECT_FALSE(window.exists());
    });
    ui::BrowserWindow::setSystemDpiOverride(std::nullopt);
}

}  // namespace
