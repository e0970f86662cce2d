#pragma once
// The window manager's side of a browser window for the tests: the
// title-bar close button, and whether the toplevel is still up. Windows
// are found by their X id, so a window destroyed meanwhile is simply gone.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "ui/browser_window.h"
#include "ui/ui_thread.h"

namespace uitest {

// UI thread only.
inline GtkWidget* toplevelWithId(unsigned long id) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr && found == nullptr; w = w->next) {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->data));
        if (native != nullptr && GDK_IS_X11_WINDOW(native) && gdk_x11_window_get_xid(native) == id) {
            found = GTK_WIDGET(w->data);
        }
    }
    g_list_free(all);
    return found;
}

// What the title-bar close button (or Alt+F4) makes of the window manager's
// close request: a delete event handled by the toolkit, which destroys the
// window unless the window's own handling keeps it. Returns once the event
// has been handled; false when no such window is up.
inline bool clickTitleBarClose(unsigned long id) {
    bool sent = false;
    ui::UIThread().run([&] {
        GtkWidget* window = toplevelWithId(id);
        if (window == nullptr) {
            return;
        }
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->any.send_event = TRUE;
        gtk_main_do_event(event);
        gdk_event_free(event);
        sent = true;
    });
    return sent;
}

inline bool isShown(unsigned long id) {
    bool shown = false;
    ui::UIThread().run([&] {
        GtkWidget* window = toplevelWithId(id);
        shown = window != nullptr && gtk_widget_get_visible(window);
    });
    return shown;
}

}  // namespace uitest
