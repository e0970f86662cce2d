#pragma once
// The proxy credentials dialog drawn by the toolkit on the UI thread,
// named "kova-proxy-credentials" so that a test can find it. The password
// entry never shows its text. Install it only for an interactive run.

#include "ui/proxy_credentials_dialog.h"

namespace ui {

class GtkProxyCredentialsHost : public ProxyCredentialsHost {
public:
    // Modal on the UI thread; kIdCancel without a UI thread.
    int run(ProxyCredentialsDialog& dialog) override;
};

}  // namespace ui
