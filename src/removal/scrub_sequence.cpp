#include "removal/scrub_sequence.h"

#include <algorithm>
#include <memory>

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/sysinfo.h"
#include "msi/action_data.h"
#include "products/bundle.h"
#include "removal/scrub_pages.h"
#include "ui/ui_settings.h"

namespace kscrub {
namespace {

bool contains(const std::vector<InstalledKova>& list, const InstalledKova& record) {
    return std::any_of(list.begin(), list.end(), [&](const InstalledKova& k) { return sameProduct(k, record); });
}

// `list` without the records of `minus`, in order.
std::vector<InstalledKova> without(const std::vector<InstalledKova>& list, const std::vector<InstalledKova>& minus) {
    std::vector<InstalledKova> out;
    for (const InstalledKova& k : list) {
        if (!contains(minus, k)) out.push_back(k);
    }
    return out;
}

class Run {
public:
    Run(const KovaScrubSequence::Context& context, KovaScrubPingData& ping)
        : context_(context),
          ping_(ping),
          settings_(context.uiSettings != nullptr ? *context.uiSettings : ::ui::UiSettings::process()) {}

    void go(bool silent) {
        Scrubber scrubber(true, false, context_.sources);
        scrubber.exclude(context_.justInstalled);
        ping_.setInstalled(scrubber.relevantInstalled());
        const bool drs = FileUtils::fileExists(context_.ruleSetPath);
        ping_.setIsDRS(drs);
        const std::vector<InstalledKova> candidates = scrubber.candidates();
        KDS_INFO("Out-of-date Kova versions detected: " << candidates.size());
        if (candidates.empty()) {
            return;
        }
        if (drs) {
            KDS_INFO("DRS detected, skipping out-of-date Kova uninstall");
            // A silent run shows nothing: the fact is in the ping data.
            if (!silent) {
                ui::KovaScrubDRSDialog page(settings_, candidates);
                modal(page);
            }
            return;
        }
        if (silent) {
            for (const InstalledKova& record : candidates) {
                removeOne(record);
            }
            return;
        }
        interactive(scrubber, candidates);
    }

private:
    void announce(::ui::Dialog& page) {
        KDS_TRACE("Showing " << page.pageUrl());
        if (context_.pageShown) context_.pageShown(page);
    }
    int modal(::ui::Dialog& page) {
        announce(page);
        return page.showModal();
    }

    void removeOne(const InstalledKova& record) {
        int result = 1;
        try {
            if (context_.remove) {
                context_.remove(record);
            } else {
                msi::ActionData data = msi::ActionData::forRemoval();
                data.productCode = record.productCode;
                msi::uninstallProduct(data);
            }
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
            result = 0;
        }
        ping_.addUninstalledVersion(record, result);
    }

    void interactive(Scrubber& scrubber, const std::vector<InstalledKova>& candidates) {
        ui::KovaScrubVersionsDialog versions(settings_);
        versions.setVersions(candidates);
        int choice = 0;
        {
            ui::KovaScrubDialog prompt(settings_);
            choice = modal(prompt);
            while (choice == ::ui::Dialog::kListLink) {
                versions.setVersions(candidates);
                if (modal(versions) == ::ui::Dialog::kNext) {
                    choice = ::ui::Dialog::kNext;
                    break;
                }
                choice = modal(prompt);
            }
        }
        std::vector<InstalledKova> selected;
        if (choice == ::ui::Dialog::kNext) {
            for (const auto& item : versions.items()) {
                if (item.selected) selected.push_back(item.record);
            }
        } else {
            ping_.setIsIgnoredByUser();
        }
        ping_.setNotSelected(without(candidates, selected));
        if (selected.empty()) {
            return;
        }

        ui::KovaScrubProgressDialog progress(settings_);
        progress.finished = false;
        announce(progress);
        progress.show();
        for (std::size_t i = 0; i < selected.size(); ++i) {
            progress.setStatus(selected[i].displayName(), i, selected.size());
            removeOne(selected[i]);
        }
        progress.hide();
        progress.finished = true;
        if (modal(progress) == ::ui::Dialog::kListLink) {
            scrubber.refresh();
            const std::vector<InstalledKova> remaining = scrubber.candidates();
            ui::KovaScrubCompleteDialog complete(settings_, without(selected, remaining), remaining);
            modal(complete);
        }
    }

    const KovaScrubSequence::Context& context_;
    KovaScrubPingData& ping_;
    const ::ui::UiSettings& settings_;
};

}  // namespace

InstalledKova KovaScrubSequence::thisBuildRecord() {
    InstalledKova record;
    record.type = 0;
    record.bits = Bundle::thisBuild().bits;
    record.version = Bundle::thisBuild().version;
    return record;
}

std::string KovaScrubSequence::defaultRuleSetPath() {
    std::string windows = SysInfo::SHGetFolderPathAdapter(CSIDL_WINDOWS, false);
    if (windows.empty()) windows = "C:\\Windows";
    return FileUtils::join(windows, "Helio\\Kova\\Deployment\\DeploymentRuleSet.kar");
}

KovaScrubPingData KovaScrubSequence::run(bool silent) { return run(silent, Context()); }

KovaScrubPingData KovaScrubSequence::run(bool silent, const Context& context) {
    KovaScrubPingData ping;
    try {
        Run(context, ping).go(silent);
    }
    KDS_CATCH_ALL_AND_LOG
    return ping;
}

}  // namespace kscrub
