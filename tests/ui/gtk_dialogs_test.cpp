// The toolkit's message box answers with the button pressed; the default
// button is the one Enter presses.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "base/message_box.h"
#include "ui/gtk_dialogs.h"
#include "ui_test_support.h"

namespace {

struct Seen {
    std::string title;
    std::string text;
    int pressed = 0;  // 0: Enter on the default button
};

// Finds the box once it is up and answers it, on the UI thread.
gboolean answerBox(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* box = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
            box = GTK_WIDGET(w->data);
        }
    }
    g_list_free(windows);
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

class GtkDialogsTest : public uitest::UiTest {};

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
