// Page dialogs on real pages: results, loading, the cancel confirmation,
// window properties, string tables and the installer's screens.

#include <algorithm>
#include <cmath>

#include <list>

#include <gtest/gtest.h>

#include "base/message_box.h"
#include "base/string_table.h"
#include "ui/browser_launcher.h"
#include "ui/dialog.h"
#include "ui/pages.h"
#include "ui/resources.h"
#include "title_bar.h"
#include "ui_test_support.h"

namespace {

using uitest::asString;
using uitest::eventually;
using uitest::Parallel;

const char* kDialogPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>dialog</title></head>
<body><div id="state">loaded</div></body></html>)";

const char* kStallingPage = R"(<!DOCTYPE html>
<html><head><script src="stall.js"></script></head><body>never</body></html>)";

// The page framework with one element per kind of string-table entry.
const char* kL10nPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<script src="runtime.js"></script><script src="host.js"></script><script src="l10n.js"></script>
<script src="layout.js"></script><script src="rtutils.js"></script>
<script>
var urls = {
  unnamed: 'https://www.kova.example/unnamed',
  named: { licence: 'https://www.kova.example/licence', _: 'https://www.kova.example/default' },
  missing: { other: 'https://www.kova.example/other' }
};
</script>
<link rel="stylesheet" href="common.css"><title></title></head>
<body>
<div id="root" style="visibility: hidden">
  <div id="header"></div><div id="main"></div>
  <div id="footer"><div id="footer_left"></div><div id="footer_right"></div></div>
</div>
<div id="main.src" class="src">
  <p id="plain">untranslated</p><p id="unnamed"></p><p id="named"></p><p id="missing"></p>
  <p id="amp_last"></p><button id="access"></button>
</div>
<script>initLayout();</script>
</body></html>)";

const char* kL10nTable = R"(<?xml version="1.0" encoding="utf-8"?>
<WixLocalization Culture="en-us" Codepage="65001" xmlns="http://schemas.microsoft.com/wix/2006/localization">
  <String Id="lang">1033</String>
  <String Id="title">Fixture Title</String>
  <String Id="plain">Plain text</String>
  <String Id="unnamed">See the [help pages] now.</String>
  <String Id="named">Read the [#licence|licence] or [the default].</String>
  <String Id="missing">Keep [#nope|this] as it is.</String>
  <String Id="amp_last">Save &amp;</String>
  <String Id="access">&amp;Open</String>
  <String Id="nothere">No element</String>
</WixLocalization>)";

// A dialog whose page start-up and notifications the test chooses.
class TestDialog : public ui::Dialog {
public:
    TestDialog(std::string page, const ui::UiSettings& settings) : Dialog(std::move(page), settings) {}

    std::string onLoad;
    bool endDuringLoad = false;

    void notify(const std::string& name, const std::vector<std::string>& params) override {
        if (name == "list") {
            endDialog(kListLink);
        } else if (name.starts_with("sync")) {
            marks_.update([&] { synced_ = name; });
        } else {
            Dialog::notify(name, params);
        }
    }
    // Every bridge message sent before the marker has been handled when
    // this returns.
    void sync() {
        const std::string name = "sync" + std::to_string(++syncs_);
        window().execJScript("external.notify('" + name + "')");
        ASSERT_TRUE(eventually([&] { return marks_.read([&] { return synced_ == name; }); }));
    }

protected:
    void initPage() override {
        if (endDuringLoad) {
            endDialog(kNext);
        }
        if (!onLoad.empty()) {
            callPage(onLoad);
        }
    }

private:
    ui::UiCondition marks_;
    std::string synced_;
    int syncs_ = 0;
};

class DialogTest : public uitest::UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ui::Resources::addOverlay("dialog.html", kDialogPage);
        ui::setBrowserLauncher(&launcher_);
        setMessageBoxHost(&boxes_);
    }
    void TearDown() override {
        setMessageBoxHost(nullptr);
        ui::setBrowserLauncher(nullptr);
        UiTest::TearDown();
    }

    static std::string text(ui::Dialog& d, const std::string& expression) {
        return asString(d.window().execJScript(expression));
    }

    ui::UiSettings settings_{"en", "res:///test/ui/"};
    ui::RecordingBrowserLauncher launcher_;
    RecordingMessageBoxHost boxes_;
};

TEST_F(DialogTest, ShowModalReturnsTheReportedResult) {
    const struct {
        const char* script;
        int result;
    } cases[] = {
        {"external.notify('cancel')", ui::Dialog::kClosed},
        {"external.notify('next')", ui::Dialog::kNext},
        {"external.notify('back')", ui::Dialog::kBack},
        {"external.notify('list')", ui::Dialog::kListLink},
    };
    sequence([&] {
        TestDialog dialog("dialog.html", settings_);
        for (const auto& c : cases) {
            dialog.onLoad = std::string("setTimeout(function () { ") + c.script + "; }, 0)";
            EXPECT_EQ(dialog.showModal(), c.result) << c.script;
            EXPECT_FALSE(dialog.window().isVisible());
        }
        // A result reported while the page is still being shown is kept.
        dialog.onLoad.clear();
        dialog.endDuringLoad = true;
        EXPECT_EQ(dialog.showModal(), ui::Dialog::kNext);
    });
}

TEST_F(DialogTest, NavigationErrorEndsShow) {
    sequence([&] {
        TestDialog dialog("no_such_page.html", settings_);
        dialog.show();
        EXPECT_EQ(dialog.loadState(), 0);
        EXPECT_TRUE(dialog.window().isVisible());
    });
    EXPECT_TRUE(logHas("DISPID_NAVIGATEERROR"));
}

TEST_F(DialogTest, DeadWebProcessEndsShow) {
    ui::Resources::addOverlay("stalling.html", kStallingPage);
    ui::Resources::addStalledOverlay("stall.js");
    sequence([&] {
        TestDialog dialog("stalling.html", settings_);
        const std::size_t before = ui::BrowserWindow::stalledRequestCount();
        Parallel killer([&] {
            // The page is loading (its script is held back); kill its process.
            ASSERT_TRUE(eventually([&] { return ui::BrowserWindow::stalledRequestCount() > before; }));
            dialog.window().terminateWebProcess();
        });
        dialog.show();
        EXPECT_EQ(dialog.loadState(), 0);
    });
    EXPECT_TRUE(logHas("Web process terminated"));
}

TEST_F(DialogTest, CancelConfirmationDecidesTheTitleBarClose) {
    sequence([&] {
        ui::WelcomeDialog dialog(settings_);
        ui::CancelConfirmation confirmation("8 Update 401", ui::programStrings());
        dialog.setCancelHandler(&confirmation);
        int result = 0;
        {
            Parallel user([&] {
                ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                const unsigned long id = dialog.window().nativeWindowId();
                // No, from the title bar and from the page's Cancel button:
                // the page stays.
                boxes_.answerNext(mb::IdNo);
                ASSERT_TRUE(uitest::clickTitleBarClose(id));
                EXPECT_EQ(boxes_.shown().size(), 1u);
                EXPECT_EQ(dialog.result(), 0);
                EXPECT_TRUE(uitest::isShown(id));
                boxes_.answerNext(mb::IdNo);
                dialog.window().execJScript("getElement('cancel_button').click()");
                ASSERT_TRUE(eventually([&] { return boxes_.shown().size() == 2u; }));
                EXPECT_EQ(dialog.result(), 0);
                EXPECT_TRUE(uitest::isShown(id));
                boxes_.answerNext(mb::IdYes);
                ASSERT_TRUE(uitest::clickTitleBarClose(id));
            });
            result = dialog.showModal();
        }
        EXPECT_EQ(result, ui::Dialog::kClosed);
        const auto shown = boxes_.shown();
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_NE(shown[0].text.find("8 Update 401"), std::string::npos);
        EXPECT_EQ(shown[0].flags, mb::YesNo | mb::DefButton2 | mb::IconWarning | mb::TaskModal);
    });
}

TEST_F(DialogTest, SetWindowPropCases) {
    sequence([&] {
        TestDialog dialog("dialog.html", settings_);
        dialog.show();
        auto prop = [&](const std::string& args) {
            dialog.window().execJScript("external.setWindowProp(" + args + ")");
            dialog.sync();
        };
        prop("'title', 'First caption'");
        EXPECT_EQ(dialog.window().title(), "First caption");
        prop("'TITLE', 'Caps \\u00e4'");
        EXPECT_EQ(dialog.window().title(), "Caps \xC3\xA4");
        prop("'size', 600, '400'");
        EXPECT_EQ(dialog.window().clientSize(), (ui::Size{600, 400}));
        prop("'closeButton', 0");
        EXPECT_FALSE(dialog.window().closeButtonEnabled());
        prop("'closebutton', '1'");
        EXPECT_TRUE(dialog.window().closeButtonEnabled());
        prop("'width', 5");
        prop("'title'");
        prop("'size', 1");
        prop("'closeButton', 1, 2");
        prop("'size', '99999999999999', -5");
        EXPECT_EQ(dialog.window().clientSize(), (ui::Size{16384, 1}));
        EXPECT_EQ(dialog.window().title(), "Caps \xC3\xA4");
    });
    const std::string expected[] = {
        "\tINFO: setWindowProp(Title): First caption\r\n",
        "\tINFO: setWindowProp(Size): 600 x 400\r\n",
        "\tINFO: setWindowProp(closeButton): 0\r\n",
        "\tERROR: setWindowProp: unexpected prop: 'width'\r\n",
        "\tERROR: setWindowProp(Title): requires 1 params\r\n",
        "\tERROR: setWindowProp(Size): requires 2 params\r\n",
        "\tERROR: setWindowProp(closeButton): requires 1 params\r\n",
        "\tINFO: setWindowProp(Size): 2147483647 x -5\r\n",
    };
    for (const auto& line : expected) {
        EXPECT_TRUE(logHas(line)) << line;
    }
}

TEST_F(DialogTest, StringTableFixtures) {
    ui::Resources::addOverlay("l10n.html", kL10nPage);
    ui::Resources::addOverlay("l10n_en.wxl", kL10nTable);
    sequence([&] {
        TestDialog dialog("l10n.html", settings_);
        dialog.show();
        EXPECT_EQ(text(dialog, "getElement('plain').innerHTML"), "Plain text");
        EXPECT_EQ(text(dialog, "document.title"), "Fixture Title");
        EXPECT_EQ(dialog.window().title(), "Fixture Title");
        EXPECT_EQ(text(dialog, "getElement('root').style.visibility"), "visible");
        // Unnamed and named links; a target that does not exist stays text.
        EXPECT_EQ(text(dialog, "getElement('unnamed').querySelector('a').getAttribute('shadow_href')"),
                  "https://www.kova.example/unnamed");
        EXPECT_EQ(text(dialog, "getElement('unnamed').textContent"), "See the help pages now.");
        EXPECT_EQ(text(dialog,
                       "Array.prototype.map.call(getElement('named').querySelectorAll('a'),"
                       " function (a) { return a.textContent + '=' + a.getAttribute('shadow_href'); }).join(' ')"),
                  "licence=https://www.kova.example/licence "
                  "the default=https://www.kova.example/default");
        EXPECT_EQ(text(dialog, "getElement('missing').textContent"), "Keep [#nope|this] as it is.");
        EXPECT_EQ(text(dialog, "String(getElement('missing').querySelector('a'))"), "null");
        // "&" as the last character is no access key; "&Open" is.
        EXPECT_EQ(text(dialog, "getElement('amp_last').textContent"), "Save &");
        EXPECT_EQ(text(dialog, "getElement('amp_last').accessKey"), "");
        EXPECT_EQ(text(dialog, "getElement('access').textContent"), "Open");
        EXPECT_EQ(text(dialog, "getElement('access').accessKey"), "o");
        // A link click goes to the host, never into the window.
        const std::string page = dialog.window().currentUri();
        dialog.window().execJScript("getElement('named').querySelector('a').click()");
        ASSERT_TRUE(eventually([&] { return !launcher_.launched().empty(); }));
        EXPECT_EQ(launcher_.launched(), std::vector<std::string>{"https://www.kova.example/licence"});
        EXPECT_EQ(dialog.window().currentUri(), page);
        dialog.sync();
    });
    EXPECT_TRUE(logHas("element[nothere] not found"));
    EXPECT_FALSE(logHas("element[lang]"));
    EXPECT_FALSE(logHas("element[title]"));
}

TEST_F(DialogTest, UnknownLocaleLeavesTheSkeletonUntranslated) {
    ui::Resources::addOverlay("l10n.html", kL10nPage);
    ui::Resources::addOverlay("l10n_en.wxl", kL10nTable);
    const ui::UiSettings dutch("nl", "res:///test/ui/");
    sequence([&] {
        TestDialog dialog("l10n.html", dutch);
        dialog.show();
        EXPECT_EQ(dialog.loadState(), 2);
        EXPECT_EQ(text(dialog, "getElement('plain').innerHTML"), "untranslated");
        EXPECT_EQ(text(dialog, "getElement('root').style.visibility"), "visible");
        dialog.sync();
    });
    EXPECT_TRUE(logHas("initLayout: "));
}

TEST_F(DialogTest, WelcomeChangeFolderBoxSurvivesAnotherShow) {
    sequence([&] {
        ui::WelcomeDialog dialog(settings_);
        int result = 0;
        {
            Parallel user([&] {
                ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                dialog.window().execJScript("getElement('change_folder_box').click()");
                dialog.window().execJScript("getElement('install_button').click()");
            });
            result = dialog.showModal();
        }
        EXPECT_EQ(result, ui::Dialog::kNext);
        EXPECT_TRUE(dialog.changeFolder);
        dialog.show();
        EXPECT_EQ(std::get<bool>(dialog.window().execJScript("getElement('change_folder_box').checked")),
                  true);
        EXPECT_EQ(text(dialog, "getElement('install_button').textContent"), "Install");
        EXPECT_EQ(text(dialog, "getElement('install_button').accessKey"), "i");
        EXPECT_EQ(dialog.window().title(), "Kova Setup");
        dialog.hide();
        dialog.showChangeFolder = false;
        dialog.show();
        EXPECT_EQ(std::get<bool>(dialog.window().execJScript(
                      "getElement('change_folder_box').classList.contains('hidden')")),
                  true);
    });
}

class ScriptedFolderBrowser : public ui::FolderBrowser {
public:
    std::string browseForFolder(const std::string& title, const std::string& start) override {
        titles.push_back(title);
        starts.push_back(start);
        languages.push_back(StringResource::threadLanguage());
        owners.push_back(nullptr);
        return answer;
    }
    std::string browseForFolderOwnedBy(ui::BrowserWindow& owner, const std::string& title,
                                       const std::string& start) override {
        const std::string chosen = browseForFolder(title, start);
        owners.back() = &owner;
        return chosen;
    }
    std::string answer;
    std::vector<std::string> titles;
    std::vector<std::string> starts;
    std::vector<std::string> languages;
    std::vector<const ui::BrowserWindow*> owners;
};

TEST_F(DialogTest, ChangeFolderShowsPathsUnchangedAndBrowses) {
    sequence([&] {
        ScriptedFolderBrowser browser;
        ui::ChangeFolderDialog dialog(settings_, browser, [](unsigned id) {
            return id == 3510 ? std::string("Change Destination Folder\nKova will be installed in the selected folder.")
                              : std::string();
        });
        dialog.folder = "C:\\Program Files\\Kova's \"folder\"\\";
        dialog.show();
        EXPECT_EQ(text(dialog, "getElement('folder').textContent"), dialog.folder);
        browser.answer = "/opt/kova/runtime";
        dialog.window().execJScript("getElement('change_button').click()");
        ASSERT_TRUE(eventually([&] {
            return text(dialog, "getElement('folder').textContent") == "/opt/kova/runtime";
        }));
        ASSERT_EQ(browser.titles.size(), 1u);
        EXPECT_EQ(browser.titles[0], "Change Destination Folder\nKova will be installed in the selected folder.");
        EXPECT_EQ(browser.starts[0], "C:\\Program Files\\Kova's \"folder\"\\");
        EXPECT_EQ(browser.owners[0], &dialog.window());
        // The modal show reloads the page: click only once the new page is
        // shown, or the click may reach the document being replaced.
        dialog.hide();
        int result = 0;
        {
            Parallel user([&] {
                ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                dialog.window().execJScript("getElement('back_button').click()");
            });
            result = dialog.showModal();
        }
        EXPECT_EQ(result, ui::Dialog::kBack);
        EXPECT_EQ(dialog.folder, "/opt/kova/runtime");
    });
}

TEST_F(DialogTest, ProgressBarAndBannerCycling) {
    for (const char* name : {"b1.svg", "b2.svg", "b3.svg"}) {
        ui::Resources::addOverlay(name, "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
    }
    sequence([&] {
        ui::ProgressDialog dialog(settings_);
        dialog.banners = {"res:///test/ui/b1.svg", "res:///test/ui/b2.svg", "res:///test/ui/b3.svg"};
        dialog.switchInterval = 40;
        dialog.show();
        EXPECT_FALSE(dialog.window().closeButtonEnabled());
        // The banners come round in order and start again after the last.
        std::vector<std::string> seen;
        ASSERT_TRUE(eventually([&] {
            const std::string src = text(dialog, "getElement('banner').src");
            if (seen.empty() || seen.back() != src) {
                seen.push_back(src);
            }
            return seen.size() >= 5;
        }));
        auto number = [](const std::string& src) { return src[src.size() - 5] - '0'; };
        EXPECT_FALSE(seen[0].ends_with("banner_default.svg")) << seen[0];
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(number(seen[i]), number(seen[i - 1]) % 3 + 1) << seen[i - 1] << " -> " << seen[i];
        }
        const struct {
            double percent;
            const char* display;
            const char* width;
        } bars[] = {{150, "flex", "100%"}, {0, "none", ""}, {42.5, "flex", "42.5%"},
                    {-3, "none", ""},      {std::nan(""), "none", ""}, {100, "flex", "100%"}};
        for (const auto& b : bars) {
            dialog.setProgress(b.percent);
            EXPECT_EQ(text(dialog, "getElement('bar_fg').style.display"), b.display) << b.percent;
            if (*b.width != '\0') {
                EXPECT_EQ(text(dialog, "getElement('bar_fg').style.width"), b.width) << b.percent;
            }
        }
    });
}

TEST_F(DialogTest, ProgressWithOneBannerRunsNoTimer) {
    ui::Resources::addOverlay("b1.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
    sequence([&] {
        ui::ProgressDialog dialog(settings_);
        EXPECT_TRUE(dialog.banners.empty());
        dialog.show();
        EXPECT_TRUE(text(dialog, "getElement('banner').src").ends_with("banner_default.svg"));
        dialog.banners = {"res:///test/ui/b1.svg"};
        dialog.show();
        EXPECT_TRUE(text(dialog, "getElement('banner').src").ends_with("b1.svg"));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(dialog.window().execJScript("bannerTimer")));
    });
}

TEST_F(DialogTest, ErrorPageHeaderAndCode) {
    const struct {
        int isUpdate;
        int code;
        bool updateHeader;
        const char* line;  // null: hidden
    } cases[] = {{0, 0, false, nullptr}, {0, 1603, false, "Error code: 1603"}, {1, -5, true, "Error code: -5"}};
    sequence([&] {
        ui::ErrorDialog dialog(settings_);
        for (const auto& c : cases) {
            dialog.isUpdate = c.isUpdate;
            dialog.errorCode = c.code;
            dialog.show();
            EXPECT_EQ(std::get<bool>(dialog.window().execJScript(
                          "getElement('update_failed_header').classList.contains('hidden')")),
                      !c.updateHeader);
            EXPECT_EQ(std::get<bool>(dialog.window().execJScript(
                          "getElement('install_failed_header').classList.contains('hidden')")),
                      c.updateHeader);
            const bool hidden = std::get<bool>(
                dialog.window().execJScript("getElement('error_code_line').classList.contains('hidden')"));
            EXPECT_EQ(hidden, c.line == nullptr);
            if (c.line != nullptr) {
                EXPECT_EQ(text(dialog, "getElement('error_code_line').textContent"), c.line);
            }
        }
        // The page's Close button is "next"; the title-bar close is 1.
        const struct {
            bool titleBar;
            int result;
        } closes[] = {{false, ui::Dialog::kNext}, {true, ui::Dialog::kClosed}};
        // The modal show reloads the page: the user acts only once the new
        // page is shown, or the click may reach the document being replaced.
        dialog.hide();
        for (const auto& c : closes) {
            int result = 0;
            {
                Parallel user([&] {
                    ASSERT_TRUE(eventually([&] { return dialog.window().isVisible(); }));
                    if (c.titleBar) {
                        ASSERT_TRUE(uitest::clickTitleBarClose(dialog.window().nativeWindowId()));
                    } else {
                        dialog.window().execJScript("getElement('close_button').click()");
                    }
                });
                result = dialog.showModal();
            }
            EXPECT_EQ(result, c.result) << c.titleBar;
        }
    });
}

TEST_F(DialogTest, EveryPageLoadsInEveryLocale) {
    const char* locales[] = {"de", "en", "es", "fr", "it", "ja", "ko", "pt_BR", "sv", "zh_CN", "zh_TW"};
    const char* pages[] = {"welcome.html", "change_folder.html", "progress.html", "error.html"};
    sequence([&] {
        // One window for all: the locale goes with each load. The handlers
        // outlive the window that calls them.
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
                EXPECT_EQ(asString(window.execJScript("document.title")), title->front());
                EXPECT_EQ(asString(window.execJScript("getElement('root').style.visibility")), "visible");
                EXPECT_NE(asString(window.execJScript("getElement('header').textContent.trim()")), "")
                    << page << " " << locale;
                EXPECT_EQ(asString(window.execJScript("document.querySelectorAll('.src').length + ''")), "0");
                // The language drives the glyph forms and the line breaking.
                std::string tag = locale;
                std::replace(tag.begin(), tag.end(), '_', '-');
                EXPECT_EQ(asString(window.execJScript("document.documentElement.lang")), tag) << page;
                EXPECT_EQ(asString(window.execJScript("getComputedStyle(document.body).wordBreak")),
                          tag == "ko" ? "keep-all" : "normal")
                    << page << " " << locale;
                const std::string fonts = asString(window.execJScript("getComputedStyle(document.body).fontFamily"));
                EXPECT_EQ(fonts.find("JP") != std::string::npos, tag == "ja") << fonts << " " << locale;
            }
        }
    });
    EXPECT_FALSE(logHas("not found"));
    EXPECT_FALSE(logHas("initLayout"));
    EXPECT_FALSE(logHas("ONERROR"));
}

}  // namespace

namespace {

// The lowest contrast between an element's text and any colour of its
// background (plain or gradient), by the usual relative-luminance formula.
const char* kContrastScript = R"((function (el) {
  var style = getComputedStyle(el);
  function rgb(text) {
    var out = [], re = /rgba?\(([^)]*)\)/g, m;
    while ((m = re.exec(text)) !== null) { out.push(m[1].split(',').map(Number)); }
    return out;
  }
  function lum(c) {
    var v = c.slice(0, 3).map(function (x) {
      x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
  }
  var text = lum(rgb(style.color)[0]);
  var backs = rgb(style.backgroundImage).concat(rgb(style.backgroundColor).filter(function (c) {
    return c.length < 4 || c[3] > 0; }));
  var worst = 99;
  backs.forEach(function (b) {
    var l = lum(b), hi = Math.max(l, text), lo = Math.min(l, text);
    worst = Math.min(worst, (hi + 0.05) / (lo + 0.05));
  });
  return worst;
}))";

}  // namespace

TEST_F(DialogTest, PagesReadAsPeopleNeedThem) {
    sequence([&] {
        {
            ui::WelcomeDialog dialog(settings_);
            dialog.show();
            EXPECT_EQ(text(dialog, "getElement('welcome_header').tagName"), "H1");
            const double contrast = std::get<double>(dialog.window().execJScript(
                std::string(kContrastScript) + "(getElement('install_button'))"));
            EXPECT_GE(contrast, 4.5);
        }
        {
            ui::ProgressDialog dialog(settings_);
            // A banner that does not load gives way to the default one.
            dialog.banners = {"res:///test/ui/no_such_banner.svg"};
            dialog.show();
            EXPECT_EQ(text(dialog, "getElement('progress_header').tagName"), "H1");
            EXPECT_TRUE(eventually([&] {
                return text(dialog, "getElement('banner').src").ends_with("/banner_default.svg") &&
                       std::get<bool>(dialog.window().execJScript(
                           "getElement('banner').complete && getElement('banner').naturalWidth > 0"));
            })) << text(dialog, "getElement('banner').src");
            EXPECT_EQ(text(dialog, "getElement('bar').getAttribute('role')"), "progressbar");
            EXPECT_EQ(text(dialog, "getElement('bar').getAttribute('aria-valuemin')"), "0");
            EXPECT_EQ(text(dialog, "getElement('bar').getAttribute('aria-valuemax')"), "100");
            for (const double percent : {42.0, 150.0, 0.0}) {
                dialog.setProgress(percent);
                EXPECT_EQ(text(dialog, "getElement('bar').getAttribute('aria-valuenow')"),
                          std::to_string(static_cast<int>(std::min(percent, 100.0))));
            }
            EXPECT_EQ(text(dialog, "getElement('status_text').closest('[aria-live]').getAttribute('aria-live')"),
                      "polite");
        }
        {
            ui::ErrorDialog dialog(settings_);
            dialog.errorCode = 1603;
            dialog.show();
            EXPECT_EQ(text(dialog, "getElement('install_failed_header').tagName"), "H1");
            // The code can be selected (the rest of the page cannot).
            EXPECT_EQ(text(dialog, "getComputedStyle(getElement('error_code_line')).webkitUserSelect"), "text");
            EXPECT_EQ(text(dialog, "getComputedStyle(getElement('help_text')).webkitUserSelect"), "none");
        }
        {
            // A long path keeps its end (the folder name) in sight and shows
            // whole on hover.
            ScriptedFolderBrowser browser;
            ui::ChangeFolderDialog dialog(settings_, browser, [](unsigned) { return std::string(); });
            dialog.folder = "C:\\Program Files\\" + std::string(40, 'x') + "\\Corvid\\Runtimes\\" +
                            std::string(40, 'y') + "\\TheFolderThatMatters";
            dialog.show();
            EXPECT_EQ(text(dialog, "getElement('folder').textContent"), dialog.folder);
            EXPECT_EQ(text(dialog, "getElement('folder').title"), dialog.folder);
            EXPECT_TRUE(std::get<bool>(dialog.window().execJScript(
                "getElement('folder').scrollWidth > getElement('folder').clientWidth")));
            // The text runs out of the box at its start, ends inside it, and
            // what shows at the box's right edge is the last folder's name.
            const std::string endVisible = R"((function () {
              var box = getElement('folder').getBoundingClientRect();
              var node = getElement('folder_text').firstChild, all = document.createRange();
              all.selectNodeContents(node);
              var text = all.getBoundingClientRect();
              var atRight = document.caretRangeFromPoint(box.right - 12, (box.top + box.bottom) / 2);
              return JSON.stringify([text.left < box.left, text.right <= box.right,
                                     atRight !== null && atRight.startContainer === node &&
                                     atRight.startOffset > node.length - 'TheFolderThatMatters'.length]);
            })())";
            EXPECT_EQ(text(dialog, endVisible), "[true,true,true]");
        }
    });
}

TEST_F(DialogTest, NativeDialogsSpeakThePagesLanguage) {
    // The UI thread speaks English; each page its own language.
    const std::string saved = StringResource::threadLanguage();
    StringResource::setThreadLanguage("en");
    sequence([&] {
        const ui::UiSettings korean{"ko", "res:///test/ui/"};
        ui::WelcomeDialog welcome(korean);
        ui::CancelConfirmation confirmation("8 Update 401", ui::programStrings());
        welcome.setCancelHandler(&confirmation);
        welcome.show();
        boxes_.answerNext(mb::IdNo);
        welcome.window().close();
        ASSERT_EQ(boxes_.shown().size(), 1u);
        EXPECT_EQ(boxes_.shown()[0].caption, StringResource::string(3500, "ko"));
        EXPECT_EQ(boxes_.shown()[0].text, "Kova 8 Update 401 설치를 취소하시겠습니까?");
        EXPECT_EQ(boxes_.shown()[0].language, "ko");
        welcome.hide();

        const ui::UiSettings japanese{"ja", "res:///test/ui/"};
        ScriptedFolderBrowser browser;
        ui::ChangeFolderDialog dialog(japanese, browser, ui::programStrings());
        dialog.folder = "C:\\Program Files\\Kova\\";
        dialog.show();
        dialog.window().execJScript("getElement('change_button').click()");
        ASSERT_TRUE(eventually([&] { return browser.titles.size() == 1u; }));
        EXPECT_EQ(browser.titles[0], StringResource::string(3510, "ja"));
        EXPECT_EQ(browser.languages[0], "ja");
    });
    EXPECT_EQ(StringResource::threadLanguage(), "en");
    StringResource::setThreadLanguage(saved);
}
