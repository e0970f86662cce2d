#include "ui/gtk_dialogs.h"

#include <gtk/gtk.h>

#include "base/logger.h"
#include "ui/browser_window.h"
#include "ui/ui_thread.h"

namespace ui {

int GtkMessageBoxHost::show(const std::string& text, const std::string& caption, unsigned flags) {
    if (!UIThread::isInitialized()) {
        return 0;
    }
    int answer = 0;
    UIThread().run([&] {
        GtkMessageType type = GTK_MESSAGE_OTHER;
        switch (flags & 0xF0) {
        case mb::IconError: type = GTK_MESSAGE_ERROR; break;
        case mb::IconQuestion: type = GTK_MESSAGE_QUESTION; break;
        case mb::IconWarning: type = GTK_MESSAGE_WARNING; break;
        case mb::IconInformation: type = GTK_MESSAGE_INFO; break;
        default: break;
        }
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
        const unsigned buttons = flags & mb::ButtonMask;
        int first = mb::IdOk;
        int second = 0;
        if (buttons == mb::YesNo) {
            gtk_dialog_add_button(GTK_DIALOG(box), "_Yes", mb::IdYes);
            gtk_dialog_add_button(GTK_DIALOG(box), "_No", mb::IdNo);
            first = mb::IdYes;
            second = mb::IdNo;
        } else if (buttons == mb::OkCancel) {
            gtk_dialog_add_button(GTK_DIALOG(box), "_OK", mb::IdOk);
            gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", mb::IdCancel);
            second = mb::IdCancel;
        } else {
            gtk_dialog_add_button(GTK_DIALOG(box), "_OK", mb::IdOk);
        }
        const int defaultAnswer = (flags & mb::DefButton2) != 0 && second != 0 ? second : first;
        gtk_dialog_set_default_response(GTK_DIALOG(box), defaultAnswer);
        const int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        if (response > 0) {
            answer = response;
        } else {
            // Closed without a button: the answer of the box's escape button.
            answer = second != 0 ? second : first;
        }
    });
    return answer;
}

std::string GtkFolderBrowser::browseForFolder(const std::string& title, const std::string& start) {
    return run(nullptr, title, start);
}

std::string GtkFolderBrowser::browseForFolderOwnedBy(BrowserWindow& owner, const std::string& title,
                                                     const std::string& start) {
    return run(&owner, title, start);
}

std::string GtkFolderBrowser::run(BrowserWindow* owner, const std::string& title,
                                  const std::string& start) {
    std::string chosen;
    UIThread().run([&] {
        // The table's title is "<caption>\n<hint>": the first line heads the
        // chooser.
        const std::string heading = title.substr(0, title.find('\n'));
        GtkWindow* parent =
            owner != nullptr ? static_cast<GtkWindow*>(owner->nativeWindow()) : nullptr;
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            heading.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        if (!start.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
        }
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (name != nullptr) {
                chosen = name;
                g_free(name);
            } else {
                KDS_ERROR("SHGetPathFromIDList failed with no local path");
            }
        }
        gtk_widget_destroy(chooser);
    });
    return chosen;
}

}  // namespace ui
