#include <gtk/gtk.h>

#include <string>

#include "ui/gtk_proxy_credentials_dialog.h"
#include "ui/ui_thread.h"

namespace ui {
namespace {

// "&User name:" to the toolkit's "_User name:".
std::string mnemonic(const std::string& text) {
    std::string out;
    for (char c : text) {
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

GtkWidget* labelFor(const std::string& text, GtkWidget* entry) {
    GtkWidget* label = gtk_label_new_with_mnemonic(mnemonic(text).c_str());
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

int runProxyCredentials(ProxyCredentialsDialog& dialog) {
    const ProxyCredentialsTexts texts = dialog.texts();
    GtkWidget* window = gtk_dialog_new();
    gtk_widget_set_name(window, "kova-proxy-credentials");
    gtk_window_set_title(GTK_WINDOW(window), texts.caption.c_str());
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* message = gtk_label_new(texts.message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    GtkWidget* user = gtk_entry_new();
    gtk_widget_set_name(user, "kova-proxy-user");
    gtk_entry_set_activates_default(GTK_ENTRY(user), TRUE);
    gtk_widget_set_hexpand(user, TRUE);
    GtkWidget* password = gtk_entry_new();
    gtk_widget_set_name(password, "kova-proxy-password");
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(password), TRUE);
    gtk_grid_attach(GTK_GRID(grid), labelFor(texts.user, user), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), user, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), labelFor(texts.password, password), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), password, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window))), box, TRUE, TRUE, 0);

    gtk_dialog_add_button(GTK_DIALOG(window), mnemonic(texts.ok).c_str(), GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(window), mnemonic(texts.cancel).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(user);
    gtk_window_present(GTK_WINDOW(window));
    const int response = gtk_dialog_run(GTK_DIALOG(window));
    if (response == GTK_RESPONSE_OK) {
        dialog.setCredentials(gtk_entry_get_text(GTK_ENTRY(user)), gtk_entry_get_text(GTK_ENTRY(password)));
    }
    // The entries' own buffers are emptied before the window goes.
    gtk_entry_set_text(GTK_ENTRY(password), "");
    gtk_entry_set_text(GTK_ENTRY(user), "");
    gtk_widget_destroy(window);
    return response == GTK_RESPONSE_OK ? kIdOk : kIdCancel;
}

}  // namespace

int GtkProxyCredentialsHost::run(ProxyCredentialsDialog& dialog) {
    if (!UIThread::isInitialized()) return kIdCancel;
    int result = kIdCancel;
    UIThread().run([&] { result = runProxyCredentials(dialog); });
    return result;
}

}  // namespace ui
