#pragma once
// The pages of the out-of-date removal: the offer, the choice of versions,
// the removal progress, what was removed and what remains, and the notice
// that the organisation's rule set forbids removal. Each is a page dialog
// with the fields its caller sets before showing it.
//
// It refuses: page texts that are not quoted script literals (every text
// goes through the script quoting); notifications it does not know go to
// the base dialog.

#include <string>
#include <vector>

#include "products/installed_kova.h"
#include "ui/dialog.h"

namespace kscrub::ui {

class KovaScrubDialog : public ::ui::Dialog {
public:
    explicit KovaScrubDialog(const ::ui::UiSettings& settings);
    ~KovaScrubDialog() override { detachWindow(); }
    void notify(const std::string& name, const std::vector<std::string>& params) override;
};

class KovaScrubVersionsDialog : public ::ui::Dialog {
public:
    struct Item {
        bool selected = true;
        InstalledKova record;
    };

    explicit KovaScrubVersionsDialog(const ::ui::UiSettings& settings);
    ~KovaScrubVersionsDialog() override { detachWindow(); }

    // Every record ticked, in order.
    void setVersions(const std::vector<InstalledKova>& records);
    // Read after showModal() has returned.
    const std::vector<Item>& items() const noexcept { return items_; }

    void notify(const std::string& name, const std::vector<std::string>& params) override;

protected:
    void initPage() override;

private:
    std::vector<Item> items_;
};

class KovaScrubProgressDialog : public ::ui::Dialog {
public:
    explicit KovaScrubProgressDialog(const ::ui::UiSettings& settings);
    ~KovaScrubProgressDialog() override { detachWindow(); }
    bool finished = false;

    // Shows "name", index + 1 of total.
    void setStatus(const std::string& name, std::size_t index, std::size_t total);
    void notify(const std::string& name, const std::vector<std::string>& params) override;

protected:
    void initPage() override;
};

class KovaScrubCompleteDialog : public ::ui::Dialog {
public:
    KovaScrubCompleteDialog(const ::ui::UiSettings& settings, std::vector<InstalledKova> removed,
                            std::vector<InstalledKova> remaining);
    ~KovaScrubCompleteDialog() override { detachWindow(); }

protected:
    void initPage() override;

private:
    std::vector<InstalledKova> removed_;
    std::vector<InstalledKova> remaining_;
};

class KovaScrubDRSDialog : public ::ui::Dialog {
public:
    KovaScrubDRSDialog(const ::ui::UiSettings& settings, std::vector<InstalledKova> versions);
    ~KovaScrubDRSDialog() override { detachWindow(); }

protected:
    void initPage() override;

private:
    std::vector<InstalledKova> versions_;
};

}  // namespace kscrub::ui
