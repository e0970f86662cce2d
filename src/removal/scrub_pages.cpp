#include "removal/scrub_pages.h"

#include "base/logger.h"
#include "ui/script_text.h"

namespace kscrub::ui {

using ::ui::jsQuote;

KovaScrubDialog::KovaScrubDialog(const ::ui::UiSettings& settings)
    : ::ui::Dialog("kovascrub.html", settings) {}

void KovaScrubDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "a" && !params.empty() && params[0] == "manageListLink") {
        endDialog(kListLink);
        return;
    }
    ::ui::Dialog::notify(name, params);
}

KovaScrubVersionsDialog::KovaScrubVersionsDialog(const ::ui::UiSettings& settings)
    : ::ui::Dialog("kovascrub_versions.html", settings) {}

void KovaScrubVersionsDialog::setVersions(const std::vector<InstalledKova>& records) {
    items_.clear();
    for (const InstalledKova& record : records) {
        items_.push_back({true, record});
    }
}

void KovaScrubVersionsDialog::initPage() {
    std::string state;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        state += items_[i].selected ? '1' : '0';
        callPage("addListItem(" + jsQuote(std::to_string(i)) + ", " +
                 jsQuote(items_[i].record.displayName()) + ")");
    }
    if (!state.empty()) {
        callPage("updateListItems(" + jsQuote(state) + ");");
    }
}

void KovaScrubVersionsDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "checkbox_clicked" && !params.empty()) {
        const std::string& state = params[0];
        for (std::size_t i = 0; i < items_.size() && i < state.size(); ++i) {
            items_[i].selected = state[i] == '1';
        }
    }
    ::ui::Dialog::notify(name, params);
}

KovaScrubProgressDialog::KovaScrubProgressDialog(const ::ui::UiSettings& settings)
    : ::ui::Dialog("kovascrub_progress.html", settings) {}

void KovaScrubProgressDialog::initPage() {
    callPage(std::string("showProgressView(") + (finished ? "0" : "1") + ")");
}

void KovaScrubProgressDialog::setStatus(const std::string& name, std::size_t index, std::size_t total) {
    callPage("setStatus(" + jsQuote(name) + "," + jsQuote(std::to_string(index + 1)) + "," +
             jsQuote(std::to_string(total)) + ")");
}

void KovaScrubProgressDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "a" && !params.empty() && params[0] == "viewListLink") {
        endDialog(kListLink);
        return;
    }
    ::ui::Dialog::notify(name, params);
}

KovaScrubCompleteDialog::KovaScrubCompleteDialog(const ::ui::UiSettings& settings,
                                                 std::vector<InstalledKova> removed,
                                                 std::vector<InstalledKova> remaining)
    : ::ui::Dialog("kovascrub_complete.html", settings),
      removed_(std::move(removed)),
      remaining_(std::move(remaining)) {}

void KovaScrubCompleteDialog::initPage() {
    for (const InstalledKova& record : removed_) {
        callPage("addListItem(" + jsQuote("uninstalledList") + ", " + jsQuote(record.displayName()) + ");");
    }
    for (const InstalledKova& record : remaining_) {
        callPage("addListItem(" + jsQuote("remainingList") + ", " + jsQuote(record.displayName()) + ");");
    }
}

KovaScrubDRSDialog::KovaScrubDRSDialog(const ::ui::UiSettings& settings, std::vector<InstalledKova> versions)
    : ::ui::Dialog("kovascrub_drs.html", settings), versions_(std::move(versions)) {}

void KovaScrubDRSDialog::initPage() {
    for (const InstalledKova& record : versions_) {
        callPage("addListItem(" + jsQuote(record.displayName()) + ");");
    }
}

}  // namespace kscrub::ui
