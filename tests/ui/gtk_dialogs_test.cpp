// The toolkit's message box answers with the button pressed; the default
// button is the one Enter presses. The folder chooser belongs to the window
// that runs it.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "base/message_box.h"
#include "ui/gtk_dialogs.h"
#include "ui/resources.h"
#include "ui_test_support.h"

namespace {

// The window of that type once it is up; null before.
GtkWidget* mappedToplevel(GType type) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
            found = GTK_WIDGET(w->data);
        }
    }
    g_list_free(windows);
    return found;
}

struct Seen {
    std::string title;
    std::string text;
    int pressed = 0;  // 0: Enter on the default button
};

// Finds the box once it is up and answers it, on the UI thread.
gboolean answerBox(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    GtkWidget* box = mappedToplevel(GTK_TYPE_MESSAGE_DIALOG);
    if (box == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    seen->title = gtk_window_get_title(GTK_WINDOW(box));
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    seen->text = text != nullptr ? text : "";
    g_free(text);
    if (seen->pressed == 0) {
        gtk_window_activate_default(GTK_WINDOW(box));
    } else {
        gtk_dialog_response(GTK_DIALOG(box), seen->pressed);
    }
    return G_SOURCE_REMOVE;
}

struct SeenChooser {
    bool found = false;
    std::string title;
    GtkWindow* parent = nullptr;
    bool modal = false;
    int response = GTK_RESPONSE_CANCEL;
};

gboolean answerChooser(gpointer data) {
    auto* seen = static_cast<SeenChooser*>(data);
    GtkWidget* chooser = mappedToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (chooser == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    seen->found = true;
    seen->title = gtk_window_get_title(GTK_WINDOW(chooser));
    seen->parent = gtk_window_get_transient_for(GTK_WINDOW(chooser));
    seen->modal = gtk_window_get_modal(GTK_WINDOW(chooser)) != FALSE;
    gtk_dialog_response(GTK_DIALOG(chooser), seen->response);
    return G_SOURCE_REMOVE;
}

class GtkDialogsTest : public uitest::UiTest {};

TEST_F(GtkDialogsTest, FolderChooserIsModalOverItsOwnerWindow) {
    ui::Resources::addOverlay("owner.html", "<!DOCTYPE html><html><body>owner</body></html>");
    uitest::RecordingHandler handler;  // outlives the window that calls it
    ui::BrowserWindow owner;
    sequence([&] {
        uitest::loadAndWait(owner, handler, "res:///test/ui/owner.html");
        owner.show();
    });
    const std::string start = std::filesystem::canonical(::testing::TempDir()).string();
    const struct {
        int response;
        std::string chosen;
    } cases[] = {{GTK_RESPONSE_CANCEL, ""}, {GTK_RESPONSE_ACCEPT, start}};
    ui::GtkFolderBrowser browser;
    for (const auto& c : cases) {
        SeenChooser seen;
        seen.response = c.response;
        g_timeout_add(10, answerChooser, &seen);
        std::string chosen;
        sequence([&] {
            chosen = browser.browseForFolderOwnedBy(
                owner, "Change Destination Folder\nKova will be installed in the selected folder.",
                start);
        });
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.parent, owner.nativeWindow());
        EXPECT_NE(seen.parent, nullptr);
        EXPECT_TRUE(seen.modal);
        EXPECT_EQ(seen.title, "Change Destination Folder");
        EXPECT_EQ(chosen, c.chosen) << c.response;
    }
}

TEST_F(GtkDialogsTest, MessageBoxAnswersWithThePressedButton) {
    const struct {
        unsigned flags;
        int pressed;
        int answer;
    } cases[] = {
        {mb::YesNo | mb::DefButton2 | mb::IconWarning, 0, mb::IdNo},
        {mb::YesNo | mb::IconQuestion, 0, mb::IdYes},
        {mb::YesNo | mb::DefButton2, mb::IdYes, mb::IdYes},
        {mb::OkCancel | mb::IconError, mb::IdCancel, mb::IdCancel},
        {mb::Ok | mb::IconInformation, 0, mb::IdOk},
    };
    ui::GtkMessageBoxHost host;
    for (const auto& c : cases) {
        Seen seen;
        seen.pressed = c.pressed;
        g_timeout_add(10, answerBox, &seen);
        int answer = 0;
        sequence([&] { answer = host.show("Are you sure?", "Kova Setup", c.flags); });
        EXPECT_EQ(answer, c.answer) << c.flags;
        EXPECT_EQ(seen.title, "Kova Setup");
        EXPECT_EQ(seen.text, "Are you sure?");
    }
}

}  // namespace
