#include "bare_scheme.h"

#include <webkit2/webkit2.h>

#include <cctype>
#include <string>

#include "ui/resource_table.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (std::size_t i = 0; i < ui::res::kEntryCount; ++i) {
        if (name == ui::res::kEntries[i].name) {
            const auto& e = ui::res::kEntries[i];
            GInputStream* stream = g_memory_input_stream_new_from_data(e.data, static_cast<gssize>(e.size), nullptr);
            const char* type = name.ends_with(".HTML") ? "text/html"
                               : name.ends_with(".JS") ? "text/javascript"
                               : name.ends_with(".CSS") ? "text/css"
                               : name.ends_with(".SVG") ? "image/svg+xml"
                                                         : "text/xml";
            webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(e.size), type);
            g_object_unref(stream);
            return;
        }
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

void registerBareResScheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "res", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "res");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "res");
}
