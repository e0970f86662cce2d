#pragma once
// The progress page as the progress model sees it.

#include "progress/progress_controller.h"
#include "ui/pages.h"

namespace ui {

class ProgressPageAdapter : public progress::ProgressPage {
public:
    explicit ProgressPageAdapter(ProgressDialog& dialog) : dialog_(dialog) {}
    void setProgress(double percent) override { dialog_.setProgress(percent); }

private:
    ProgressDialog& dialog_;
};

}  // namespace ui
