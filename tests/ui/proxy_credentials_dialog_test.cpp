// The proxy credentials dialog: its texts in every language, the scripted
// host tests use, and the toolkit's dialog with its hidden password.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <set>

#include "base/string_table.h"
#include "ui/gtk_proxy_credentials_dialog.h"
#include "ui/proxy_credentials_dialog.h"
#include "ui_test_support.h"

namespace {

TEST(ProxyCredentialsTextsTest, EveryLanguageSpeaksItsOwn) {
    const auto languages = ui::proxyCredentialsLanguages();
    EXPECT_EQ(languages, ui::downloadWindowLanguages());
    const auto english = ui::proxyCredentialsTexts("en");
    std::set<std::string> messages;
    for (const auto& language : languages) {
        const auto t = ui::proxyCredentialsTexts(language);
        for (const std::string* text : {&t.caption, &t.message, &t.user, &t.password, &t.ok, &t.cancel}) {
            EXPECT_FALSE(text->empty()) << language;
        }
        // Both fields have an access key.
        EXPECT_NE(t.user.find('&'), std::string::npos) << language;
        EXPECT_NE(t.password.find('&'), std::string::npos) << language;
        EXPECT_NE(t.user, t.password) << language;
        if (language != "en") {
            EXPECT_NE(t.caption, english.caption) << language;
            EXPECT_NE(t.cancel, english.cancel) << language;
        }
        messages.insert(t.message);
    }
    EXPECT_EQ(messages.size(), languages.size());
    // A language the program does not have speaks English.
    EXPECT_EQ(ui::proxyCredentialsTexts("xx").message, english.message);
    EXPECT_EQ(ui::proxyCredentialsTexts("").caption, english.caption);
}

class ProxyCredentialsDialogTest : public ::testing::Test {
protected:
    void TearDown() override { ui::setProxyCredentialsHost(nullptr); }
};

TEST_F(ProxyCredentialsDialogTest, WithoutAHostNobodyAnswers) {
    ui::setProxyCredentialsHost(nullptr);
    ui::ProxyCredentialsDialog dialog;
    EXPECT_EQ(dialog.doModal(), ui::kIdCancel);
    EXPECT_TRUE(dialog.user().empty());
    EXPECT_TRUE(dialog.password().empty());
}

TEST_F(ProxyCredentialsDialogTest, RecordingHostAnswersFromItsScript) {
    ui::RecordingProxyCredentialsHost host;
    ui::setProxyCredentialsHost(&host);
    host.answerNext("alice", "s3cret:with@signs");
    host.cancelNext();
    host.answerNext("", "password without a user");
    const struct {
        const char* language;
        int result;
        const char* user;
        const char* password;
    } cases[] = {
        {"de", ui::kIdOk, "alice", "s3cret:with@signs"},
        {"ja", ui::kIdCancel, "", ""},
        {"en", ui::kIdCancel, "", ""},  // no user name is no answer
        {"sv", ui::kIdCancel, "", ""},  // the script has ended
    };
    for (const auto& c : cases) {
        const StringResource::ThreadLanguageScope language(c.language);
        ui::ProxyCredentialsDialog dialog;
        EXPECT_EQ(dialog.language(), c.language);
        EXPECT_EQ(dialog.doModal(), c.result) << c.language;
        EXPECT_EQ(dialog.user(), c.user) << c.language;
        EXPECT_EQ(dialog.password(), c.password) << c.language;
    }
    EXPECT_EQ(host.shown(), (std::vector<std::string>{"de", "ja", "en", "sv"}));
}

// --- The toolkit's dialog.

GtkWidget* named(GtkWidget* widget, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
        found = named(GTK_WIDGET(c->data), name);
    }
    g_list_free(children);
    return found;
}

GtkWidget* mappedDialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w->data)), "kova-proxy-credentials") == 0 &&
            gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
            found = GTK_WIDGET(w->data);
        }
    }
    g_list_free(windows);
    return found;
}

struct Seen {
    const char* user = nullptr;  // typed, then Enter; null: Cancel
    const char* password = nullptr;
    std::string title;
    bool passwordHidden = false;
    bool userVisible = false;
    bool modal = false;
};

gboolean answerDialog(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    GtkWidget* dialog = mappedDialog();
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
    seen->modal = gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE;
    GtkWidget* user = named(dialog, "kova-proxy-user");
    GtkWidget* password = named(dialog, "kova-proxy-password");
    if (user == nullptr || password == nullptr) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
    }
    seen->userVisible = gtk_entry_get_visibility(GTK_ENTRY(user)) != FALSE;
    seen->passwordHidden = gtk_entry_get_visibility(GTK_ENTRY(password)) == FALSE;
    if (seen->user == nullptr) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else {
        gtk_entry_set_text(GTK_ENTRY(user), seen->user);
        gtk_entry_set_text(GTK_ENTRY(password), seen->password);
        // Enter in the password field confirms.
        gtk_widget_activate(password);
    }
    return G_SOURCE_REMOVE;
}

class GtkProxyCredentialsTest : public uitest::UiTest {};

TEST_F(GtkProxyCredentialsTest, AsksInTheThreadsLanguageAndHidesThePassword) {
    ui::GtkProxyCredentialsHost host;
    const struct {
        const char* language;
        const char* user;
        const char* password;
        int result;
    } cases[] = {
        {"fr", "bob", "pässwörd", ui::kIdOk},
        {"zh_CN", nullptr, nullptr, ui::kIdCancel},
        {"en", "", "only a password", ui::kIdCancel},
    };
    for (const auto& c : cases) {
        Seen seen;
        seen.user = c.user;
        seen.password = c.password;
        g_timeout_add(10, answerDialog, &seen);
        int result = 0;
        std::string user, password;
        sequence([&] {
            const StringResource::ThreadLanguageScope language(c.language);
            ui::ProxyCredentialsDialog dialog;
            ui::setProxyCredentialsHost(&host);
            result = dialog.doModal();
            ui::setProxyCredentialsHost(nullptr);
            user = dialog.user();
            password = dialog.password();
        });
        EXPECT_EQ(result, c.result) << c.language;
        EXPECT_EQ(seen.title, ui::proxyCredentialsTexts(c.language).caption);
        EXPECT_TRUE(seen.modal);
        EXPECT_TRUE(seen.passwordHidden) << c.language;
        EXPECT_TRUE(seen.userVisible) << c.language;
        EXPECT_EQ(user, c.result == ui::kIdOk ? c.user : "");
        EXPECT_EQ(password, c.result == ui::kIdOk ? c.password : "");
        if (c.password != nullptr) {
            EXPECT_FALSE(logHas(c.password)) << log();
        }
    }
}

}  // namespace
