// Parts of the user interface that need no display: script text, resource
// names, addresses, sizes and the host side of the bridge.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/message_box.h"
#include "base/string_table.h"
#include "ui/browser_external.h"
#include "ui/browser_launcher.h"
#include "ui/browser_window.h"
#include "ui/pages.h"
#include "ui/resources.h"
#include "ui/script_text.h"
#include "ui/ui_settings.h"
#include "ui_test_support.h"

namespace {

TEST(ScriptTextTest, QuotesTextAsOneScriptLiteral) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"C:\\Program Files\\Kova", "'C:\\\\Program Files\\\\Kova'"},
        {"it's", "'it\\'s'"},
        {"a\r\nb", "'a\\r\\nb'"},
        {"x\xE2\x80\xA8y\xE2\x80\xA9z", "'x\\u2028y\\u2029z'"},
        {"\"double\"", "'\"double\"'"},
        {"\xE2\x80\xA6 \xE6\x97\xA5", "'\xE2\x80\xA6 \xE6\x97\xA5'"},  // other UTF-8 kept
        {"end\\", "'end\\\\'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::jsQuote(c.text), c.literal) << c.text;
    }
}

TEST(ScriptTextTest, NumbersUseTheDefaultStreamFormatAndNeverNan) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {42.5, "42.5"}, {0, "0"}, {100, "100"}, {150, "150"}, {1.0 / 3, "0.333333"},
        {1234567, "1.23457e+06"}, {-3, "-3"}, {std::nan(""), "0"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::jsNumber(c.value), c.text);
    }
    EXPECT_EQ(ui::jsCall("setFolder", {ui::jsQuote("a'b")}), "setFolder('a\\'b')");
}

TEST(ResourcesTest, NamesComeFromTheLastSegmentWithoutRegardToCase) {
    const struct {
        const char* uri;
        const char* name;
    } cases[] = {
        {"res:///opt/kova/setup/welcome.html", "welcome.html"},
        {"RES:///x/WELCOME.HTML?x=1#top", "WELCOME.HTML"},
        {"res:///C:/Program%20Files/setup.exe/common.css", "common.css"},
        {"res:///a/b%2Fc.html", ""},  // an escaped separator never reaches a name
        {"https://example.com/welcome.html", ""},
        {"res:///dir/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::Resources::nameFromUri(c.uri), c.name) << c.uri;
    }
    const auto lower = ui::Resources::find("welcome_pt_br.wxl");
    const auto upper = ui::Resources::find("WELCOME_PT_BR.WXL");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(lower->data.data(), upper->data.data());
    EXPECT_EQ(lower->mimeType, "text/xml");
    EXPECT_FALSE(ui::Resources::find("missing.html"));
    EXPECT_EQ(ui::Resources::find("Welcome.Html")->mimeType, "text/html");
}

TEST(ResourcesTest, EveryPageHasAllElevenTables) {
    const char* pages[] = {"welcome", "change_folder", "progress", "error"};
    const char* locales[] = {"de", "en", "es", "fr", "it", "ja", "ko", "pt_BR", "sv", "zh_CN", "zh_TW"};
    for (const char* page : pages) {
        EXPECT_TRUE(ui::Resources::find(std::string(page) + ".html")) << page;
        for (const char* locale : locales) {
            EXPECT_TRUE(ui::isSupportedLocale(locale));
            const auto table = ui::Resources::find(std::string(page) + "_" + locale + ".wxl");
            ASSERT_TRUE(table) << page << " " << locale;
            EXPECT_NE(table->data.find("<WixLocalization"), std::string_view::npos);
        }
    }
    EXPECT_FALSE(ui::isSupportedLocale("nl"));
}

TEST(UiSettingsTest, BaseUrlFromTheExecutablePath) {
    EXPECT_EQ(ui::UiSettings::baseUrlFor("C:\\Program Files\\Kova\\setup.exe"),
              "res://C:/Program%20Files/Kova/setup.exe/");
    EXPECT_EQ(ui::UiSettings::baseUrlFor("/opt/kova/setup"), "res:///opt/kova/setup/");
    ui::UiSettings settings("de");
    EXPECT_TRUE(settings.pageUrl("welcome.html").starts_with("res:///"));
    EXPECT_TRUE(settings.pageUrl("welcome.html").ends_with("/welcome.html"));
    ui::UiSettings overridden("en", "res:///base/");
    EXPECT_EQ(overridden.pageUrl("error.html"), "res:///base/error.html");
}

TEST(UiSettingsTest, BaseHandlerAnswersTheProcessLocale) {
    ui::UiSettings& process = ui::UiSettings::process();
    const std::string saved = process.locale();
    ui::WindowHandler handler;
    for (const char* code : {"pt_BR", "ja", "en"}) {
        process.setLocale(code);
        EXPECT_EQ(handler.getLocale(), code);
    }
    process.setLocale(saved);
}

TEST(BrowserLauncherTest, OnlyWebAddressesLeaveThePage) {
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://www.kova.example/help", true}, {"HTTP://www.kova.example/", true},
        {"file:///etc/passwd", false},           {"javascript:alert(1)", false},
        {"res:///x/welcome.html", false},        {"https://", false},
        {"https:///path", false},                {"https://a.example/x y", false},
        {"https://a.example/\"x", false},        {"", false},
        {"ftp://a.example/", false},
    };
    ui::RecordingBrowserLauncher launcher;
    ui::setBrowserLauncher(&launcher);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(ui::isWebAddress(c.url), c.accepted) << c.url;
        EXPECT_EQ(ui::launchDefaultBrowser(c.url), c.accepted) << c.url;
        if (c.accepted) {
            expected.push_back(c.url);
        }
    }
    ui::setBrowserLauncher(nullptr);
    EXPECT_EQ(launcher.launched(), expected);
}

TEST(BrowserWindowTest, ClientAreaScalesWithTheSystemDpi) {
    const struct {
        int dpi;
        ui::Size size;
    } cases[] = {{96, {500, 354}}, {120, {625, 443}}, {144, {750, 531}}, {192, {1000, 708}}};
    for (const auto& c : cases) {
        EXPECT_EQ(ui::BrowserWindow::scale2systemDPI(ui::BrowserWindow::kClientSize, c.dpi, c.dpi),
                  c.size)
            << c.dpi;
    }
}

class BridgeDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Logger::instance().path();
        file_ = ::testing::TempDir() + "bridge-" + std::to_string(getpid()) + ".log";
        std::filesystem::remove(file_);
        Logger::instance().setPath(file_);
    }
    void TearDown() override {
        Logger::instance().setPath(saved_);
        std::filesystem::remove(file_);
    }
    std::string log() const { return uitest::readFile(file_); }
    void dispatch(const std::vector<std::string>& message) {
        ui::BrowserExternal::dispatch(&handler_, message, [&](unsigned ms) { slept_.push_back(ms); });
    }
    std::string saved_;
    std::string file_;
    uitest::RecordingHandler handler_;
    std::vector<unsigned> slept_;
};

TEST_F(BridgeDispatchTest, TheProgramsLauncherAsksTheMachinesDefaultBrowser) {
    // This machine has no browser for pages: nothing opens, and the log says why.
    ui::DefaultBrowserLauncher launcher;
    ui::setBrowserLauncher(&launcher);
    EXPECT_FALSE(ui::launchDefaultBrowser("https://www.kova.example/help"));
    ui::setBrowserLauncher(nullptr);
    EXPECT_NE(log().find("cannot find the default browser"), std::string::npos) << log();
}

TEST_F(BridgeDispatchTest, LogLevelsAndTexts) {
    dispatch({"log", "INFO", "a", "b"});
    dispatch({"log", "just text"});
    dispatch({"log"});
    dispatch({"log", "info", "lower case is text"});
    const std::string text = log();
    EXPECT_NE(text.find("\tINFO: ab\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tERROR: just text\r\n"), std::string::npos);
    EXPECT_NE(text.find("\tERROR: empty message\r\n"), std::string::npos);
    EXPECT_NE(text.find("\tERROR: infolower case is text\r\n"), std::string::npos);
}

TEST_F(BridgeDispatchTest, NotifyAndSetWindowPropNeedAName) {
    dispatch({"notify"});
    dispatch({"setWindowProp"});
    dispatch({"notify", "next", "1"});
    dispatch({"setWindowProp", "title", "T"});
    const auto calls = handler_.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "next");
    EXPECT_EQ(calls[0].params, std::vector<std::string>{"1"});
    EXPECT_EQ(calls[1].name, "prop:title");
    const std::string text = log();
    EXPECT_NE(text.find("external.notify: no parameters specified"), std::string::npos);
    EXPECT_NE(text.find("external.setWindowProp: no parameters specified"), std::string::npos);
}

TEST_F(BridgeDispatchTest, DelayReadsDecimalMillisecondsAndIsBounded) {
    dispatch({"delay"});
    dispatch({"delay", "25"});
    dispatch({"delay", "ten"});
    dispatch({"delay", "99999999"});
    EXPECT_EQ(slept_, (std::vector<unsigned>{0, 25, 0, ui::BrowserExternal::kMaxDelayMs}));
    EXPECT_NE(log().find("cannot get parameter value (ten): "), std::string::npos);
}

TEST_F(BridgeDispatchTest, ErrorEventShowsTextsQuotedAndTheLineBare) {
    const struct {
        std::vector<std::string> message;
        const char* record;
    } cases[] = {
        {{"onerror", "ReferenceError: x", "res:///p/welcome.html", "12"},
         "\"ReferenceError: x\",\"res:///p/welcome.html\",12"},
        {{"onerror", "m", "", "0"}, "\"m\",\"\",0"},
        {{"onerror", "m", "f", "12a"}, "\"m\",\"f\",\"12a\""},
        {{"onerror", "m", "f", "-"}, "\"m\",\"f\",\"-\""},
        {{"onerror", "7", "8"}, "\"7\",\"8\""},
        {{"onerror", "m", "f", "3", "4"}, "\"m\",\"f\",3,\"4\""},
    };
    for (const auto& c : cases) {
        dispatch(c.message);
        const std::string line =
            std::string("\tERROR: DISPID_HTMLWINDOWEVENTS_ONERROR: ") + c.record + "\r\n";
        EXPECT_NE(log().find(line), std::string::npos) << c.record;
    }
}

TEST_F(BridgeDispatchTest, WithoutHandlerNothingHappens) {
    ui::BrowserExternal::dispatch(nullptr, {"notify", "next"}, [](unsigned) {});
    ui::BrowserExternal::dispatch(nullptr, {"setWindowProp", "title", "x"}, [](unsigned) {});
    EXPECT_TRUE(handler_.calls().empty());
}

TEST(CancelConfirmationTest, YesNoAndFailure) {
    RecordingMessageBoxHost boxes;
    setMessageBoxHost(&boxes);
    const ui::StringSource strings = [](unsigned id) -> std::string {
        return id == 3500 ? "Kova Setup" : "Are you sure you want to cancel Kova %s installation?";
    };
    ui::CancelConfirmation confirmation("8 Update 401", strings);
    boxes.answerNext(mb::IdNo);
    EXPECT_FALSE(confirmation.confirmCancel());
    boxes.answerNext(mb::IdYes);
    EXPECT_TRUE(confirmation.confirmCancel());
    // Nobody answers: the default button, No.
    EXPECT_FALSE(confirmation.confirmCancel());
    const auto shown = boxes.shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].caption, "Kova Setup");
    EXPECT_EQ(shown[0].text, "Are you sure you want to cancel Kova 8 Update 401 installation?");
    EXPECT_EQ(shown[0].flags, mb::YesNo | mb::DefButton2 | mb::IconWarning | mb::TaskModal);

    ui::CancelConfirmation failing("8", [](unsigned) -> std::string {
        throw std::runtime_error("no string table");
    });
    EXPECT_TRUE(failing.confirmCancel());
    EXPECT_EQ(boxes.shown().size(), 3u);
    setMessageBoxHost(nullptr);
}

TEST(CancelConfirmationTest, ProgramStringsCarryTheTexts) {
    const std::string saved = StringResource::threadLanguage();
    StringResource::setThreadLanguage("en");
    RecordingMessageBoxHost boxes;
    setMessageBoxHost(&boxes);
    ui::CancelConfirmation confirmation("9 Update 12", ui::programStrings());
    boxes.answerNext(mb::IdYes);
    EXPECT_TRUE(confirmation.confirmCancel());
    setMessageBoxHost(nullptr);
    StringResource::setThreadLanguage(saved);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].caption, "Kova Setup");
    EXPECT_EQ(boxes.shown()[0].text, "Are you sure you want to cancel Kova 9 Update 12 installation?");
}

}  // namespace
