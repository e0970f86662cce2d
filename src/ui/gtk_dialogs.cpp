#include "ui/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "base/logger.h"
#include "base/string_table.h"
#include "machine/machine.h"
#include "ui/browser_window.h"
#include "ui/ui_thread.h"

namespace ui {

namespace {

// A string-table label ("&Yes", "はい(&Y)") as the toolkit writes it.
std::string buttonLabel(unsigned id, const std::string& language) {
    std::string out;
    for (const char c : StringResource::string(id, language)) {
        if (c == '_') {
            out += "__";
        } else if (c == '&') {
            out += '_';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int GtkMessageBoxHost::show(const std::string& text, const std::string& caption, unsigned flags,
                            const std::string& language) {
    if (!UIThread::isInitialized()) {
        return 0;
    }
    // The buttons speak the text's language.
    const std::string yes = buttonLabel(kYesLabelId, language);
    const std::string no = buttonLabel(kNoLabelId, language);
    const std::string ok = buttonLabel(kOkLabelId, language);
    const std::string cancel = buttonLabel(kCancelLabelId, language);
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
            gtk_dialog_add_button(GTK_DIALOG(box), yes.c_str(), mb::IdYes);
            gtk_dialog_add_button(GTK_DIALOG(box), no.c_str(), mb::IdNo);
            first = mb::IdYes;
            second = mb::IdNo;
        } else if (buttons == mb::OkCancel) {
            gtk_dialog_add_button(GTK_DIALOG(box), ok.c_str(), mb::IdOk);
            gtk_dialog_add_button(GTK_DIALOG(box), cancel.c_str(), mb::IdCancel);
            second = mb::IdCancel;
        } else {
            gtk_dialog_add_button(GTK_DIALOG(box), ok.c_str(), mb::IdOk);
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

namespace {

// The host folder the chooser opens at: the machine folder of `start`, or
// the nearest one above it that exists, or the first drive.
std::string startFolder(const machine::Machine& m, std::string start) {
    while (!start.empty()) {
        try {
            const std::filesystem::path host = m.hostPath(start);
            std::error_code ec;
            if (std::filesystem::is_directory(host, ec)) {
                return host.string();
            }
        } catch (const machine::Error&) {
            // not on this machine: the drives below
        }
        while (!start.empty() && (start.back() == '\\' || start.back() == '/')) {
            start.pop_back();
        }
        const auto cut = start.find_last_of("\\/");
        start = cut == std::string::npos ? std::string() : start.substr(0, cut + 1);
    }
    const auto drives = m.drives();
    return drives.empty() ? std::string() : m.hostPath(drives.front()).string();
}

struct Chooser {
    const machine::Machine* machine = nullptr;
    std::string lastInside;  // host folder
};

// The user may look around but not leave the machine's drives.
void onFolderChanged(GtkFileChooser* chooser, gpointer data) {
    auto* state = static_cast<Chooser*>(data);
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    if (folder == nullptr) {
        return;
    }
    const std::string host = folder;
    g_free(folder);
    try {
        state->machine->windowsPath(host);
        state->lastInside = host;
    } catch (const machine::Error&) {
        if (!state->lastInside.empty() && host != state->lastInside) {
            gtk_file_chooser_set_current_folder(chooser, state->lastInside.c_str());
        }
    }
}

}  // namespace

std::string GtkFolderBrowser::run(BrowserWindow* owner, const std::string& title,
                                  const std::string& start) {
    // The language of the thread that asks (the page's, see ChangeFolderDialog).
    const std::string language = StringResource::threadLanguage();
    std::string chosen;
    UIThread().run([&] {
        const machine::Machine& m = machine::Machine::current();
        // The table's title is "<caption>\n<hint>": the caption heads the
        // chooser, the hint stands above its buttons.
        const auto newline = title.find('\n');
        const std::string heading = title.substr(0, newline);
        const std::string hint =
            newline == std::string::npos ? std::string() : title.substr(newline + 1);
        GtkWindow* parent =
            owner != nullptr ? static_cast<GtkWindow*>(owner->nativeWindow()) : nullptr;
        const std::string cancel = buttonLabel(kCancelLabelId, language);
        const std::string ok = buttonLabel(kOkLabelId, language);
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            heading.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, cancel.c_str(),
            GTK_RESPONSE_CANCEL, ok.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
        GtkWidget* label = gtk_label_new(hint.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_name(label, "hint");
        gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(chooser), label);
        for (const std::string& drive : m.drives()) {
            gtk_file_chooser_add_shortcut_folder(GTK_FILE_CHOOSER(chooser),
                                                 m.hostPath(drive).c_str(), nullptr);
        }
        Chooser state;
        state.machine = &m;
        state.lastInside = startFolder(m, start);
        if (!state.lastInside.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                                state.lastInside.c_str());
        }
        g_signal_connect(chooser, "current-folder-changed", G_CALLBACK(onFolderChanged), &state);
        while (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            if (name == nullptr) {
                KDS_ERROR("SHGetPathFromIDList failed with no local path");
                break;
            }
            const std::string host = name;
            g_free(name);
            try {
                chosen = m.windowsPath(host);
                break;
            } catch (const machine::Error& e) {
                // Not on the machine: say so and let the user choose again.
                KDS_WARNING("Folder refused: " << e.what());
                gtk_label_set_text(GTK_LABEL(label),
                                   StringResource::string(kRefusedId, language).c_str());
            }
        }
        g_signal_handlers_disconnect_by_data(chooser, &state);
        gtk_widget_destroy(chooser);
    });
    return chosen;
}

}  // namespace ui
