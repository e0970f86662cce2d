// The toolkit's message box answers with the button pressed; the default
// button is the one Enter presses. The folder chooser belongs to the window
// that runs it.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/message_box.h"
#include "base/string_table.h"
#include "machine/machine.h"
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

std::string buttonText(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const char* label = button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label != nullptr ? label : "";
}

struct Seen {
    std::string title;
    std::string text;
    int pressed = 0;  // 0: Enter on the default button
    std::vector<int> buttons;  // whose labels to read
    std::vector<std::string> labels;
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
    for (const int response : seen->buttons) {
        seen->labels.push_back(buttonText(box, response));
    }
    if (seen->pressed == 0) {
        gtk_window_activate_default(GTK_WINDOW(box));
    } else {
        gtk_dialog_response(GTK_DIALOG(box), seen->pressed);
    }
    return G_SOURCE_REMOVE;
}

// What the test does with the chooser, one step per tick once it is up.
struct SeenChooser {
    std::vector<std::function<bool(GtkFileChooser*)>> steps;  // true: next step
    std::size_t step = 0;
    bool found = false;
    std::string title;
    std::string hint;
    std::string okLabel;
    std::string cancelLabel;
    std::string startFolder;
    GtkWindow* parent = nullptr;
    bool modal = false;
};

std::string hintOf(GtkFileChooser* chooser) {
    GtkWidget* extra = gtk_file_chooser_get_extra_widget(chooser);
    return extra != nullptr && GTK_IS_LABEL(extra) ? gtk_label_get_text(GTK_LABEL(extra)) : "";
}

std::string currentFolder(GtkFileChooser* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string out = folder != nullptr ? folder : "";
    g_free(folder);
    return out;
}

gboolean driveChooser(gpointer data) {
    auto* seen = static_cast<SeenChooser*>(data);
    GtkWidget* chooser = mappedToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (chooser == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    if (!seen->found) {
        seen->found = true;
        seen->title = gtk_window_get_title(GTK_WINDOW(chooser));
        seen->hint = hintOf(GTK_FILE_CHOOSER(chooser));
        seen->okLabel = buttonText(chooser, GTK_RESPONSE_ACCEPT);
        seen->cancelLabel = buttonText(chooser, GTK_RESPONSE_CANCEL);
        seen->parent = gtk_window_get_transient_for(GTK_WINDOW(chooser));
        seen->modal = gtk_window_get_modal(GTK_WINDOW(chooser)) != FALSE;
    }
    if (seen->startFolder.empty()) {
        // The chooser settles on its folder a moment after it shows.
        seen->startFolder = currentFolder(GTK_FILE_CHOOSER(chooser));
        return G_SOURCE_CONTINUE;
    }
    if (seen->step < seen->steps.size() && seen->steps[seen->step](GTK_FILE_CHOOSER(chooser))) {
        ++seen->step;
    }
    return seen->step < seen->steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

class GtkDialogsTest : public uitest::UiTest {};

TEST_F(GtkDialogsTest, FolderChooserWorksOnTheMachineInThePagesLanguage) {
    ui::Resources::addOverlay("owner.html", "<!DOCTYPE html><html><body>owner</body></html>");
    uitest::RecordingHandler handler;  // outlives the window that calls it
    ui::BrowserWindow owner;
    sequence([&] {
        uitest::loadAndWait(owner, handler, "res:///test/ui/owner.html");
        owner.show();
    });
    const machine::Machine& m = machine::Machine::current();
    const std::string programFiles = m.hostPath("C:\\Program Files").string();
    std::filesystem::create_directories(m.hostPath("C:\\Program Files\\Corvid"));
    const std::string corvid = m.hostPath("C:\\Program Files\\Corvid").string();
    const std::string outside = std::filesystem::canonical(::testing::TempDir()).string();
    const auto respond = [](int response) {
        return [response](GtkFileChooser* c) {
            gtk_dialog_response(GTK_DIALOG(c), response);
            return true;
        };
    };
    const auto goTo = [](std::string folder) {
        return [folder](GtkFileChooser* c) {
            gtk_file_chooser_set_current_folder(c, folder.c_str());
            return true;
        };
    };
    const auto waitFor = [](std::string folder) {
        return [folder](GtkFileChooser* c) { return currentFolder(c) == folder; };
    };
    const struct {
        const char* name;
        std::vector<std::function<bool(GtkFileChooser*)>> steps;
        std::string chosen;
    } cases[] = {
        {"cancel", {respond(GTK_RESPONSE_CANCEL)}, ""},
        {"start folder", {respond(GTK_RESPONSE_ACCEPT)}, "C:\\Program Files"},
        {"a folder below", {goTo(corvid), waitFor(corvid), respond(GTK_RESPONSE_ACCEPT)},
         "C:\\Program Files\\Corvid"},
        // Leaving the machine brings the chooser back to its last folder on it.
        {"outside", {goTo(outside), waitFor(programFiles), respond(GTK_RESPONSE_ACCEPT)},
         "C:\\Program Files"},
    };
    ui::GtkFolderBrowser browser;
    for (const auto& c : cases) {
        SeenChooser seen;
        seen.steps = c.steps;
        g_timeout_add(10, driveChooser, &seen);
        std::string chosen;
        sequence([&] {
            const StringResource::ThreadLanguageScope language("de");
            chosen = browser.browseForFolderOwnedBy(
                owner, "Zielordner ändern\nKova wird im ausgewählten Ordner installiert.",
                "C:\\Program Files\\Kova\\");
        });
        ASSERT_TRUE(seen.found) << c.name;
        EXPECT_EQ(seen.step, c.steps.size()) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
        // It opens at the machine folder of the current path (the nearest
        // that exists), over its owner, in the page's language.
        EXPECT_EQ(seen.startFolder, programFiles);
        EXPECT_EQ(seen.parent, owner.nativeWindow());
        EXPECT_NE(seen.parent, nullptr);
        EXPECT_TRUE(seen.modal);
        EXPECT_EQ(seen.title, "Zielordner ändern");
        EXPECT_EQ(seen.hint, "Kova wird im ausgewählten Ordner installiert.");
        EXPECT_EQ(seen.okLabel, "OK");
        seen.cancelLabel.erase(std::remove(seen.cancelLabel.begin(), seen.cancelLabel.end(), '_'),
                               seen.cancelLabel.end());
        EXPECT_EQ(seen.cancelLabel, "Abbrechen");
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
        sequence([&] { answer = host.show("Are you sure?", "Kova Setup", c.flags, "en"); });
        EXPECT_EQ(answer, c.answer) << c.flags;
        EXPECT_EQ(seen.title, "Kova Setup");
        EXPECT_EQ(seen.text, "Are you sure?");
    }
    // The buttons speak the language of the text.
    const struct {
        const char* language;
        unsigned flags;
        int first;
        int second;
        const char* firstLabel;
        const char* secondLabel;
    } labels[] = {
        {"ja", mb::YesNo, mb::IdYes, mb::IdNo, "はい(_Y)", "いいえ(_N)"},
        {"de", mb::YesNo, mb::IdYes, mb::IdNo, "_Ja", "_Nein"},
        {"ko", mb::OkCancel, mb::IdOk, mb::IdCancel, "확인", "취소"},
        {"zh_TW", mb::OkCancel, mb::IdOk, mb::IdCancel, "確定", "取消"},
    };
    for (const auto& l : labels) {
        Seen seen;
        seen.pressed = l.second;
        seen.buttons = {l.first, l.second};
        g_timeout_add(10, answerBox, &seen);
        int answer = 0;
        sequence([&] { answer = host.show("?", "Kova", l.flags, l.language); });
        EXPECT_EQ(answer, l.second);
        ASSERT_EQ(seen.labels.size(), 2u);
        EXPECT_EQ(seen.labels[0], l.firstLabel) << l.language;
        EXPECT_EQ(seen.labels[1], l.secondLabel) << l.language;
    }
}

}  // namespace
