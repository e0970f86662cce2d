#include "base/message_box.h"

#include "base/logger.h"
#include "base/string_table.h"

namespace {

MessageBoxHost* gHost = nullptr;

}  // namespace

int defaultMessageBoxAnswer(unsigned flags) noexcept {
    const unsigned buttons = flags & mb::ButtonMask;
    const bool second = (flags & mb::DefButton2) != 0;
    if (buttons == mb::YesNo) {
        return second ? mb::IdNo : mb::IdYes;
    }
    if (buttons == mb::OkCancel) {
        return second ? mb::IdCancel : mb::IdOk;
    }
    return mb::IdOk;
}

void setMessageBoxHost(MessageBoxHost* host) noexcept { gHost = host; }

int showMessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    if (gHost != nullptr) {
        return gHost->show(text, caption, flags, StringResource::threadLanguage());
    }
    KDS_INFO("Message box (no display) [" << caption << "]: " << text);
    return defaultMessageBoxAnswer(flags);
}

int RecordingMessageBoxHost::show(const std::string& text, const std::string& caption,
                                  unsigned flags, const std::string& language) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back({text, caption, flags, language});
    if (!answers_.empty()) {
        const int answer = answers_.front();
        answers_.erase(answers_.begin());
        return answer;
    }
    return defaultMessageBoxAnswer(flags);
}

void RecordingMessageBoxHost::answerNext(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(result);
}

std::vector<RecordingMessageBoxHost::Shown> RecordingMessageBoxHost::shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}
