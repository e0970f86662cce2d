// The installer's way to the welcome page: UI thread, sequence thread,
// dialog, bridge. Prints the wall-clock time (ns) at document complete and
// exits.

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "ui/pages.h"
#include "ui/ui_thread.h"

namespace {

long long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

class TimedWelcome : public ui::WelcomeDialog {
public:
    using WelcomeDialog::WelcomeDialog;
    void onDocumentComplete() override {
        std::printf("%lld\n", nowNs());
        std::fflush(stdout);
        _exit(0);
    }
};

}  // namespace

int main() {
    if (!ui::UIThread::initialize()) {
        return 1;
    }
    ui::UIThread::runSequence([] {
        const ui::UiSettings settings("en");
        TimedWelcome dialog(settings);
        dialog.show();
    });
    return 1;
}
