#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "base/logger.h"
#include "ui/gtk_download_dialog.h"
#include "ui/ui_thread.h"

namespace ui {
namespace {

// The beige of the pages' header band behind the download window, a green
// bar on white, and a red help link on the white error dialog.
constexpr const char* kCss =
    "#kova-download-window, #kova-download-window .dialog-action-area { background-color: #E7E5D5; }\n"
    "#kova-download-bar trough { background-color: #FFFFFF; background-image: none; }\n"
    "#kova-download-bar progress { background-color: #32CD32; background-image: none;"
    " border-color: #32CD32; }\n"
    "#kova-error-help { background-color: #FFFFFF; }\n"
    "#kova-error-help-link link, #kova-error-help-link link:visited { color: #FF0000; }\n";

void installCss() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

std::string escaped(const std::string& text) {
    gchar* e = g_markup_escape_text(text.c_str(), -1);
    std::string out(e);
    g_free(e);
    return out;
}

// "&Retry" to the toolkit's "_Retry".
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

GtkWidget* centredLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    return label;
}

struct DownloadWindow {
    CDownloadDialog* dialog = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* timeLeft = nullptr;
    GMainLoop* loop = nullptr;
    int result = 0;
};

// Lets posted wake-ups find the window while it is open; only the UI
// thread reads or clears it.
struct WindowRef {
    DownloadWindow* window = nullptr;
};

void finish(DownloadWindow& w, int result) {
    if (w.result != 0) {
        return;
    }
    w.result = result;
    gtk_widget_set_sensitive(w.window, FALSE);
    if (w.loop != nullptr) {
        g_main_loop_quit(w.loop);
    }
}

void show(DownloadWindow& w) {
    const CDownloadDialog::Tick t = w.dialog->tick();
    if (t.done) {
        finish(w, kIdOk);
    } else if (t.moved) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), t.barPosition / 1000.0);
        gtk_label_set_text(GTK_LABEL(w.timeLeft), t.timeLeft.c_str());
    }
}

gboolean onTimer(gpointer data) {
    show(*static_cast<DownloadWindow*>(data));
    return G_SOURCE_CONTINUE;
}

gboolean onWake(gpointer data) {
    auto& ref = *static_cast<std::shared_ptr<WindowRef>*>(data);
    if (ref->window != nullptr) {
        show(*ref->window);
    }
    return G_SOURCE_REMOVE;
}

void dropRef(gpointer data) { delete static_cast<std::shared_ptr<WindowRef>*>(data); }

void onDownloadResponse(GtkDialog*, gint response, gpointer data) {
    auto& w = *static_cast<DownloadWindow*>(data);
    if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
        if (w.dialog->cancelPressed()) {
            finish(w, kIdCancel);
        }
    }
}

gboolean keepOpen(GtkWidget* widget, GdkEvent*, gpointer) {
    // The close box is the Cancel button.
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
    return TRUE;
}

gboolean onSiteLink(GtkLabel*, gchar*, gpointer data) {
    static_cast<CDownloadDialog*>(data)->openSite();
    return TRUE;
}

gboolean onHelpLink(GtkLabel*, gchar*, gpointer data) {
    static_cast<CErrorHelpDialog*>(data)->openHelp();
    return TRUE;
}

// Builds the window, hidden, with its Cancel button focused once shown.
GtkWidget* buildDownloadWindow(DownloadWindow& w, CDownloadDialog& dialog) {
    installCss();
    const DownloadWindowTexts texts = downloadWindowTexts(dialog.language());
    w.dialog = &dialog;
    w.window = gtk_dialog_new();
    gtk_widget_set_name(w.window, "kova-download-window");
    gtk_window_set_title(GTK_WINDOW(w.window), texts.caption.c_str());
    gtk_window_set_modal(GTK_WINDOW(w.window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(w.window), 420, -1);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* heading = gtk_label_new(texts.heading.c_str());
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    w.timeLeft = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(w.timeLeft), 1);
    gtk_box_pack_start(GTK_BOX(top), heading, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(top), w.timeLeft, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), top, FALSE, FALSE, 0);

    w.bar = gtk_progress_bar_new();
    gtk_widget_set_name(w.bar, "kova-download-bar");
    gtk_box_pack_start(GTK_BOX(box), w.bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
    gtk_box_pack_start(GTK_BOX(box), centredLabel(texts.productLine1), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), centredLabel(texts.productLine2), FALSE, FALSE, 0);

    LinkText link;
    GtkWidget* visit = gtk_label_new(nullptr);
    if (splitLinkText(texts.visitUs, &link)) {
        const std::string markup = escaped(link.before) + "<a href=\"" + escaped(vendorSiteUrl()) + "\">" +
                                   escaped(link.link) + "</a>" + escaped(link.after);
        gtk_label_set_markup(GTK_LABEL(visit), markup.c_str());
        g_signal_connect(visit, "activate-link", G_CALLBACK(onSiteLink), &dialog);
    } else {
        gtk_label_set_text(GTK_LABEL(visit), texts.visitUs.c_str());
    }
    gtk_box_pack_start(GTK_BOX(box), visit, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(w.window))), box, TRUE, TRUE, 0);

    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(w.window),
                                              mnemonic(errorHelpTexts(dialog.language()).cancel).c_str(),
                                              GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(w.window), GTK_RESPONSE_CANCEL);
    g_signal_connect(w.window, "response", G_CALLBACK(onDownloadResponse), &w);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(keepOpen), nullptr);
    return cancel;
}

int runDownloadWindow(CDownloadDialog& dialog) {
    DownloadWindow w;
    GtkWidget* cancel = buildDownloadWindow(w, dialog);

    w.loop = g_main_loop_new(nullptr, FALSE);
    auto ref = std::make_shared<WindowRef>();
    ref->window = &w;
    dialog.setWaker([ref] {
        g_idle_add_full(G_PRIORITY_DEFAULT, onWake, new std::shared_ptr<WindowRef>(ref), dropRef);
    });
    const guint timer = g_timeout_add(500, onTimer, &w);

    gtk_widget_show_all(w.window);
    gtk_widget_grab_focus(cancel);
    // A download that ended before the window came up closes it at once.
    show(w);
    if (w.result == 0) {
        gtk_window_present(GTK_WINDOW(w.window));
        g_main_loop_run(w.loop);
    }

    dialog.setWaker(nullptr);
    ref->window = nullptr;
    g_source_remove(timer);
    g_main_loop_unref(w.loop);
    gtk_widget_destroy(w.window);
    return w.result;
}

int runErrorHelp(CErrorHelpDialog& dialog) {
    installCss();
    const ErrorHelpTexts texts = errorHelpTexts(dialog.language());
    GtkWidget* window = gtk_dialog_new();
    gtk_widget_set_name(window, "kova-error-help");
    gtk_window_set_title(GTK_WINDOW(window), texts.caption.c_str());
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* message = gtk_label_new(dialog.message().c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
    const std::string address = dialog.helpAddress();
    GtkWidget* help = gtk_label_new(nullptr);
    gtk_widget_set_name(help, "kova-error-help-link");
    const std::string markup = "<a href=\"" + escaped(address) + "\">" + escaped(address) + "</a>";
    gtk_label_set_markup(GTK_LABEL(help), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(help), 0);
    g_signal_connect(help, "activate-link", G_CALLBACK(onHelpLink), &dialog);
    gtk_box_pack_start(GTK_BOX(box), help, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window))), box, TRUE, TRUE, 0);

    GtkWidget* retry = gtk_dialog_add_button(GTK_DIALOG(window), mnemonic(texts.retry).c_str(), GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(window), mnemonic(texts.cancel).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(retry);
    gtk_window_present(GTK_WINDOW(window));
    const int response = gtk_dialog_run(GTK_DIALOG(window));
    gtk_widget_destroy(window);
    return response == GTK_RESPONSE_OK ? kIdOk : kIdCancel;
}

gboolean markDrawn(GtkWidget*, cairo_t*, gpointer data) {
    *static_cast<bool*>(data) = true;
    return FALSE;
}

bool snapshotWindow(CDownloadDialog& dialog, const std::string& pngPath) {
    DownloadWindow w;
    buildDownloadWindow(w, dialog);
    bool drawn = false;
    g_signal_connect_after(w.window, "draw", G_CALLBACK(markDrawn), &drawn);
    gtk_widget_show_all(w.window);
    show(w);
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!drawn && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    bool ok = false;
    GdkWindow* native = gtk_widget_get_window(w.window);
    if (drawn && native != nullptr) {
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native),
                                                       gdk_window_get_height(native));
        if (pixbuf != nullptr) {
            ok = gdk_pixbuf_save(pixbuf, pngPath.c_str(), "png", nullptr, nullptr) != FALSE;
            g_object_unref(pixbuf);
        }
    }
    gtk_widget_destroy(w.window);
    return ok;
}

}  // namespace

bool snapshotDownloadWindow(CDownloadDialog& dialog, const std::string& pngPath) {
    if (!UIThread::isInitialized()) {
        return false;
    }
    bool ok = false;
    UIThread().run([&] { ok = snapshotWindow(dialog, pngPath); });
    return ok;
}

int GtkDownloadWindowHost::run(CDownloadDialog& dialog) {
    if (!UIThread::isInitialized()) {
        return dialog.waitUntilDone();
    }
    int result = kIdCancel;
    UIThread().run([&] { result = runDownloadWindow(dialog); });
    return result;
}

int GtkErrorHelpHost::run(CErrorHelpDialog& dialog) {
    if (!UIThread::isInitialized()) {
        return kIdCancel;
    }
    int result = kIdCancel;
    UIThread().run([&] { result = runErrorHelp(dialog); });
    return result;
}

}  // namespace ui
