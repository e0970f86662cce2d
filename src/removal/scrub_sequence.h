#pragma once
// The out-of-date removal step after a successful installation: finds the
// installed runtimes the vendor's baselines call out of date, leaves out the
// one just installed, and removes them silently, or as the user chooses on
// the removal pages, or not at all when the organisation's deployment rule
// set is present. What it found and did comes back as ping data.
//
// It refuses: to throw (every failure is logged and ends the step with the
// data gathered so far); to remove anything when the baselines cannot be
// had; to show any page in a silent run.

#include <functional>
#include <string>

#include "products/installed_kova.h"
#include "removal/scrub_ping_data.h"
#include "removal/scrubber.h"

namespace ui {
class Dialog;
class UiSettings;
}  // namespace ui

namespace kscrub {

class KovaScrubSequence {
public:
    struct Context {
        // The product just installed. Its product code (from the installed
        // package) is used when known; version, bits and type always.
        InstalledKova justInstalled = thisBuildRecord();
        // Detection and baselines; empty members mean the machine's
        // detection and the build's baselines address.
        ScrubberSources sources;
        // The deployment rule set whose presence forbids removal.
        std::string ruleSetPath = defaultRuleSetPath();
        // The pages' settings; the process's own when null.
        const ::ui::UiSettings* uiSettings = nullptr;
        // Removes one product; msi::uninstallProduct when empty.
        std::function<void(const InstalledKova&)> remove;
        // Told of each page just before it is shown, on the calling thread.
        std::function<void(::ui::Dialog&)> pageShown;
    };

    // Never throws.
    static KovaScrubPingData run(bool silent);
    static KovaScrubPingData run(bool silent, const Context& context);

    // A runtime of this installer's build: bits of the build, full version.
    static InstalledKova thisBuildRecord();
    // The Windows folder + "Helio\Kova\Deployment\DeploymentRuleSet.kar".
    static std::string defaultRuleSetPath();
};

}  // namespace kscrub
