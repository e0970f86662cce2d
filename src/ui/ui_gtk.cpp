// The GTK 3 / WebKitGTK 4.1 backend: the UI thread's main loop, the browser
// window and its view, the res scheme and the bridge's message channel.

#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/logger.h"
#include "ui/browser_external.h"
#include "ui/browser_launcher.h"
#include "ui/browser_window.h"
#include "ui/resources.h"
#include "ui/ui_thread.h"

// After the program's headers: X11's headers define macros such as Success.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>


namespace ui {
namespace {

std::once_flag gInitOnce;
bool gInitialized = false;
std::thread::id gUiThreadId;

std::mutex gDpiMutex;
std::optional<int> gDpiOverride;

bool isResUri(const char* uri) {
    return uri != nullptr && g_ascii_strncasecmp(uri, "res:", 4) == 0;
}

// Resource loads the tests hold back; kept until the process ends.
std::vector<WebKitURISchemeRequest*>& stalledRequests() {
    static std::vector<WebKitURISchemeRequest*> requests;
    return requests;
}

void serveResource(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string name = Resources::nameFromUri(uri != nullptr ? uri : "");
    const auto resource = Resources::find(name);
    if (!resource) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "The resource '%s' does not exist", name.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    if (resource->stalled) {
        stalledRequests().push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
        return;
    }
    // The bytes live for the whole process (compiled in, or a retained test
    // overlay), so the stream can borrow them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        resource->data.data(), static_cast<gssize>(resource->data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(resource->data.size()));
    std::string type = resource->mimeType;
    if (type.starts_with("text/")) {
        type += "; charset=utf-8";
    }
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void registerScheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "res", serveResource, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "res");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "res");
    // Nothing here is worth keeping between runs.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

int mulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

int systemDpi() {
    {
        std::lock_guard<std::mutex> lock(gDpiMutex);
        if (gDpiOverride) {
            return *gDpiOverride;
        }
    }
    GdkScreen* screen = gdk_screen_get_default();
    const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
    return dpi > 0 ? static_cast<int>(std::lround(dpi)) : 96;
}

struct Call {
    Action* action = nullptr;
    ipc::Conditional cond;
    bool done = false;
    bool failed = false;
};

bool runAction(Action* action) {
    try {
        action->run();
        return true;
    } catch (const std::exception& e) {
        KDS_WARNING("Action thrown an exception: " << e.what());
    } catch (...) {
        KDS_WARNING("Action thrown an exception: unknown");
    }
    return false;
}

gboolean runCall(gpointer data) {
    auto* call = static_cast<Call*>(data);
    const bool ok = runAction(call->action);
    ipc::Mutex::Lock lock(call->cond);
    call->failed = !ok;
    call->done = true;
    call->cond.notify(false);
    return G_SOURCE_REMOVE;
}

}  // namespace

// --- UIThread --------------------------------------------------------------

bool UIThread::initialize() {
    std::call_once(gInitOnce, [] {
        gUiThreadId = std::this_thread::get_id();
        gInitialized = gtk_init_check(nullptr, nullptr) != FALSE;
        if (gInitialized) {
            registerScheme();
        } else {
            KDS_ERROR("gtk_init_check failed: no display");
        }
    });
    return gInitialized;
}

bool UIThread::isInitialized() { return gInitialized; }

bool UIThread::isUiThread() {
    return gInitialized && std::this_thread::get_id() == gUiThreadId;
}

void UIThread::execute(Action* action) const {
    if (action == nullptr) {
        KDS_THROW(std::logic_error, "NULL action");
    }
    if (!gInitialized) {
        KDS_THROW(std::runtime_error, "UI thread failire");
    }
    if (isUiThread()) {
        if (!runAction(action)) {
            KDS_THROW(std::runtime_error, "action failed");
        }
        return;
    }
    Call call;
    call.action = action;
    ipc::Mutex::Lock lock(call.cond);
    // Never g_main_context_invoke: it runs the function on the calling
    // thread whenever the loop happens to be free.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runCall, &call, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    while (!call.done) {
        call.cond.wait(lock);
    }
    if (call.failed) {
        KDS_THROW(std::runtime_error, "action failed");
    }
}

void UIThread::runSequence(const std::function<void()>& sequence) {
    if (!isUiThread()) {
        sequence();
        return;
    }
    ipc::Conditional state;
    bool done = false;
    std::exception_ptr error;
    const ipc::Thread worker = ipc::Thread::start(ipc::makeRunnable([&] {
        try {
            sequence();
        } catch (...) {
            error = std::current_exception();
        }
        ipc::Mutex::Lock lock(state);
        done = true;
        g_main_context_wakeup(nullptr);
    }));
    for (;;) {
        {
            ipc::Mutex::Lock lock(state);
            if (done) {
                break;
            }
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    worker.join();
    if (error) {
        std::rethrow_exception(error);
    }
}

void UIThread::pumpPending() {
    if (isUiThread()) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
}

void UiCondition::update(const std::function<void()>& change) {
    ipc::Mutex::Lock lock(cond_);
    change();
    cond_.notify(false);
    if (gInitialized) {
        g_main_context_wakeup(nullptr);
    }
}

void UiCondition::wait(const std::function<bool()>& ready) {
    if (UIThread::isUiThread()) {
        for (;;) {
            {
                ipc::Mutex::Lock lock(cond_);
                if (ready()) {
                    return;
                }
            }
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    ipc::Mutex::Lock lock(cond_);
    while (!ready()) {
        cond_.wait(lock);
    }
}

// --- BrowserWindow ---------------------------------------------------------

struct BrowserWindow::Impl {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    WindowHandler* handler = nullptr;
    bool closeEnabled = true;
    bool loadFailed = false;
    unsigned generation = 0;  // counts web process deaths and teardowns
    Size client;

    void create();
    void teardown();
    void openUrl(const std::string& url, WindowHandler* h);
    Variant evaluate(const std::string& script);
};

namespace {

using Impl = BrowserWindow::Impl;

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    try {
        // A greyed close button refuses the window manager's close, too.
        if (impl->closeEnabled && impl->handler != nullptr) {
            impl->handler->onClose();
        }
    }
    KDS_CATCH_ALL_AND_LOG
    return TRUE;  // the window is never destroyed by a close
}

std::string quoted(const char* s) { return std::string("\"") + (s != nullptr ? s : "") + "\""; }

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw != nullptr ? raw : "";
    try {
        // href="#" links are handled by their click handlers alone.
        if (!uri.empty() && uri.back() == '#') {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isResUri(raw)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Nothing else ever shows in the installer's window: a followed web
        // link goes to the user's browser instead.
        const bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (clicked && isWebAddress(uri)) {
            launchDefaultBrowser(uri);
        } else {
            KDS_WARNING("Navigation refused: " << uri);
        }
    }
    KDS_CATCH_ALL_AND_LOG
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    try {
        if (event == WEBKIT_LOAD_STARTED) {
            impl->loadFailed = false;
        } else if (event == WEBKIT_LOAD_FINISHED && !impl->loadFailed && impl->handler != nullptr) {
            impl->handler->onDocumentComplete();
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->loadFailed = true;
    try {
        // A load replaced by a newer one is not an error of the page.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            return TRUE;
        }
        KDS_ERROR("DISPID_NAVIGATEERROR: " << quoted(uri) << "," << error->code << ","
                                           << quoted(error->message));
        if (impl->handler != nullptr) {
            impl->handler->onNavigateError(error->code);
        }
    }
    KDS_CATCH_ALL_AND_LOG
    return TRUE;  // no error page
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    ++impl->generation;
    impl->loadFailed = true;
    try {
        KDS_ERROR("Web process terminated (reason " << static_cast<int>(reason) << ")");
        if (impl->handler != nullptr) {
            impl->handler->onNavigateError(-1);
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
    return TRUE;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    try {
        const char* pageUri = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
        if (!isResUri(pageUri)) {
            KDS_WARNING("Bridge message refused from " << (pageUri ? pageUri : "(none)"));
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_array(value)) {
            KDS_WARNING("Bridge message refused: not an array");
            return;
        }
        JSCValue* lengthValue = jsc_value_object_get_property(value, "length");
        const int length = jsc_value_to_int32(lengthValue);
        g_object_unref(lengthValue);
        if (length < 1 || static_cast<std::size_t>(length) > BrowserExternal::kMaxArguments + 1) {
            KDS_WARNING("Bridge message refused: " << length << " elements");
            return;
        }
        std::vector<std::string> message;
        for (int i = 0; i < length; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
            const bool isString = jsc_value_is_string(item);
            char* text = isString ? jsc_value_to_string(item) : nullptr;
            g_object_unref(item);
            if (text == nullptr) {
                KDS_WARNING("Bridge message refused: element " << i << " is not a string");
                return;
            }
            std::string s(text);
            g_free(text);
            if (s.size() > BrowserExternal::kMaxArgumentBytes) {
                KDS_WARNING("Bridge message refused: element " << i << " too long");
                return;
            }
            message.push_back(std::move(s));
        }
        BrowserExternal::dispatch(impl->handler, message,
                                  [](unsigned ms) { g_usleep(static_cast<gulong>(ms) * 1000); });
    }
    KDS_CATCH_ALL_AND_LOG
}

struct Evaluation {
    bool done = false;
    bool failed = false;
    std::string error;
    Variant value;
};

Variant toVariant(JSCValue* value) {
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
        return std::monostate{};
    }
    if (jsc_value_is_boolean(value)) {
        return jsc_value_to_boolean(value) != FALSE;
    }
    if (jsc_value_is_number(value)) {
        return jsc_value_to_double(value);
    }
    char* text = jsc_value_to_string(value);
    std::string s = text != nullptr ? text : "";
    g_free(text);
    return s;
}

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Evaluation>> holder(
        static_cast<std::shared_ptr<Evaluation>*>(data));
    Evaluation& evaluation = **holder;
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        evaluation.value = toVariant(value);
        g_object_unref(value);
    } else if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR,
                               WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
        // The script ran; its value (a function, a node) cannot cross over.
        evaluation.value = std::monostate{};
    } else {
        evaluation.failed = true;
        evaluation.error = error != nullptr ? error->message : "unknown error";
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    evaluation.done = true;
}

}  // namespace

void Impl::create() {
    content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::kovaExternal",
                     G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content,
                                                                BrowserExternal::kChannel);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);

    const Size scaled = BrowserWindow::scale2systemDPI(BrowserWindow::kClientSize);
    client = BrowserWindow::clientSize2windowSize(scaled);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_deletable(GTK_WINDOW(window), closeEnabled ? TRUE : FALSE);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    gtk_widget_set_size_request(GTK_WIDGET(view), client.width, client.height);
    // The pages are laid out for 96 dpi: at a higher resolution they grow
    // with the window instead of sitting small in a corner of it.
    webkit_web_view_set_zoom_level(view, systemDpi() / 96.0);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
    gtk_widget_show(GTK_WIDGET(view));
}

void Impl::teardown() {
    handler = nullptr;
    ++generation;
    if (window == nullptr) {
        return;
    }
    gtk_widget_hide(window);
    g_signal_handlers_disconnect_by_data(content, this);
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(window, this);
    webkit_user_content_manager_unregister_script_message_handler(content,
                                                                  BrowserExternal::kChannel);
    gtk_widget_destroy(window);
    g_object_unref(content);
    window = nullptr;
    view = nullptr;
    content = nullptr;
}

void Impl::openUrl(const std::string& url, WindowHandler* h) {
    handler = h;
    if (!isResUri(url.c_str())) {
        handler = nullptr;
        KDS_ERROR("Navigate failed with refused address '" << url << "'");
        KDS_THROW(std::runtime_error, "webBrowser->Navigate failed");
    }
    // getLocale answers from the script itself, so it stays synchronous.
    webkit_user_content_manager_remove_all_scripts(content);
    const std::string source = BrowserExternal::userScript(h != nullptr ? h->getLocale() : "en");
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    loadFailed = false;
    webkit_web_view_load_uri(view, url.c_str());
}

Variant Impl::evaluate(const std::string& script) {
    if (view == nullptr) {
        KDS_THROW(std::logic_error, "object is not created");
    }
    auto evaluation = std::make_shared<Evaluation>();
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, onEvaluated,
                                        new std::shared_ptr<Evaluation>(evaluation));
    // Other events are handled meanwhile (the handlers allow for it); a
    // dead page process or a closed window ends the wait.
    const unsigned started = generation;
    while (!evaluation->done && generation == started) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!evaluation->done) {
        evaluation->failed = true;
        evaluation->error = "the page went away";
    }
    if (evaluation->failed) {
        KDS_ERROR("script->Invoke failed with " << evaluation->error);
        KDS_THROW(std::runtime_error, "JScript execution error");
    }
    return evaluation->value;
}

BrowserWindow::BrowserWindow() : impl_(std::make_unique<Impl>()) {}

BrowserWindow::~BrowserWindow() {
    try {
        destroy();
    }
    KDS_CATCH_ALL_AND_LOG
}

void BrowserWindow::load(const std::string& url, WindowHandler* handler) {
    uiThread_.run([&] {
        if (impl_->window == nullptr) {
            impl_->create();
        }
        impl_->openUrl(url, handler);
    });
}

void BrowserWindow::destroy() {
    if (!UIThread::isInitialized()) {
        return;
    }
    uiThread_.run([&] { impl_->teardown(); });
}

bool BrowserWindow::exists() const {
    bool result = false;
    if (UIThread::isInitialized()) {
        uiThread_.run([&] { result = impl_->window != nullptr; });
    }
    return result;
}

Variant BrowserWindow::execJScript(const std::string& script) {
    Variant result;
    bool missing = false;
    bool failed = false;
    uiThread_.run([&] {
        if (impl_->window == nullptr) {
            missing = true;
            return;
        }
        // A failing script is reported as such on every thread, not as a
        // failed action.
        try {
            result = impl_->evaluate(script);
        } catch (const std::runtime_error&) {
            failed = true;
        }
    });
    if (missing) {
        KDS_THROW(std::logic_error, "browser control does not exist");
    }
    if (failed) {
        KDS_THROW(std::runtime_error, "JScript execution error");
    }
    return result;
}

void BrowserWindow::show() {
    uiThread_.run([&] {
        if (impl_->window != nullptr) {
            gtk_widget_show(impl_->window);
            gtk_window_present(GTK_WINDOW(impl_->window));
            gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
        }
    });
}

void BrowserWindow::hide() {
    uiThread_.run([&] {
        if (impl_->window != nullptr) {
            gtk_widget_hide(impl_->window);
        }
    });
}

void BrowserWindow::center() {
    uiThread_.run([&] {
        if (impl_->window == nullptr) {
            return;
        }
        GdkDisplay* display = gdk_display_get_default();
        GdkWindow* native = gtk_widget_get_window(impl_->window);
        GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                                : gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor == nullptr) {
            return;
        }
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
        gtk_window_move(GTK_WINDOW(impl_->window), area.x + (area.width - width) / 2,
                        area.y + (area.height - height) / 2);
    });
}

void BrowserWindow::enableCloseButton(bool enabled) {
    uiThread_.run([&] {
        impl_->closeEnabled = enabled;
        if (impl_->window != nullptr) {
            gtk_window_set_deletable(GTK_WINDOW(impl_->window), enabled ? TRUE : FALSE);
        }
    });
}

void BrowserWindow::setTitle(const std::string& title) {
    uiThread_.run([&] {
        if (impl_->window != nullptr) {
            gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
        }
    });
}

void BrowserWindow::setSize(Size outer) {
    uiThread_.run([&] {
        if (impl_->window == nullptr) {
            return;
        }
        const int width = std::clamp(outer.width, 1, 16384);
        const int height = std::clamp(outer.height, 1, 16384);
        impl_->client = {width, height};
        gtk_widget_set_size_request(GTK_WIDGET(impl_->view), width, height);
        gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
    });
}

void BrowserWindow::close() {
    uiThread_.run([&] {
        // As a close message sent by the program: it reaches the handler even
        // while the close button is greyed.
        if (impl_->handler != nullptr) {
            impl_->handler->onClose();
        }
    });
}

Size BrowserWindow::scale2systemDPI(Size size, int dpiX, int dpiY) {
    const Size scaled{mulDiv(size.width, dpiX, 96), mulDiv(size.height, dpiY, 96)};
    KDS_TRACE("systemDPI: [" << dpiX << ", " << dpiY << "]" << " scaled [" << size.width << ", "
                             << size.height << "]" << " to [" << scaled.width << ", "
                             << scaled.height << "]");
    return scaled;
}

Size BrowserWindow::scale2systemDPI(Size size) {
    const int dpi = systemDpi();
    return scale2systemDPI(size, dpi, dpi);
}

Size BrowserWindow::clientSize2windowSize(Size size) { return size; }

void BrowserWindow::setSystemDpiOverride(std::optional<int> dpi) {
    std::lock_guard<std::mutex> lock(gDpiMutex);
    gDpiOverride = dpi;
}

std::string BrowserWindow::title() const {
    std::string result;
    uiThread_.run([&] {
        if (impl_->window != nullptr) {
            const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
            result = t != nullptr ? t : "";
        }
    });
    return result;
}

Size BrowserWindow::clientSize() const {
    Size result;
    uiThread_.run([&] {
        if (impl_->view != nullptr) {
            gtk_widget_get_size_request(GTK_WIDGET(impl_->view), &result.width, &result.height);
        }
    });
    return result;
}

bool BrowserWindow::closeButtonEnabled() const {
    bool result = false;
    uiThread_.run([&] {
        result = impl_->closeEnabled &&
                 (impl_->window == nullptr || gtk_window_get_deletable(GTK_WINDOW(impl_->window)));
    });
    return result;
}

bool BrowserWindow::isVisible() const {
    bool result = false;
    uiThread_.run([&] {
        result = impl_->window != nullptr && gtk_widget_get_visible(impl_->window);
    });
    return result;
}

std::string BrowserWindow::currentUri() const {
    std::string result;
    uiThread_.run([&] {
        if (impl_->view != nullptr) {
            const char* uri = webkit_web_view_get_uri(impl_->view);
            result = uri != nullptr ? uri : "";
        }
    });
    return result;
}

unsigned long BrowserWindow::nativeWindowId() const {
    unsigned long id = 0;
    uiThread_.run([&] {
        if (impl_->window == nullptr) {
            return;
        }
        GdkWindow* native = gtk_widget_get_window(impl_->window);
        if (native != nullptr && GDK_IS_X11_WINDOW(native)) {
            id = gdk_x11_window_get_xid(native);
        }
    });
    return id;
}

void* BrowserWindow::nativeWindow() const {
    void* window = nullptr;
    uiThread_.run([&] { window = impl_->window; });
    return window;
}

std::size_t BrowserWindow::stalledRequestCount() {
    std::size_t count = 0;
    UIThread().run([&] { count = stalledRequests().size(); });
    return count;
}

void BrowserWindow::terminateWebProcess() {
    uiThread_.run([&] {
        if (impl_->view != nullptr) {
            webkit_web_view_terminate_web_process(impl_->view);
        }
    });
}

namespace {

struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Snapshot>> holder(static_cast<std::shared_ptr<Snapshot>*>(data));
    GError* error = nullptr;
    (*holder)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
        KDS_ERROR("Snapshot failed with " << error->message);
        g_error_free(error);
    }
    (*holder)->done = true;
}

}  // namespace

bool BrowserWindow::snapshotPng(const std::string& path) {
    bool ok = false;
    uiThread_.run([&] {
        if (impl_->view == nullptr) {
            return;
        }
        auto snapshot = std::make_shared<Snapshot>();
        webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, onSnapshot,
                                     new std::shared_ptr<Snapshot>(snapshot));
        const unsigned started = impl_->generation;
        while (!snapshot->done && impl_->generation == started) {
            g_main_context_iteration(nullptr, TRUE);
        }
        if (snapshot->surface != nullptr) {
            ok = cairo_surface_write_to_png(snapshot->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(snapshot->surface);
            snapshot->surface = nullptr;
        }
    });
    return ok;
}

}  // namespace ui
