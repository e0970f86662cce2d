#include "progress/install_callback.h"

#include "progress/operation_mailbox.h"

namespace progress {

namespace {
constexpr int kActionStart = 0x08000000;
}

InstallCallback::InstallCallback()
    : operations_{{"CostInitialize.", 1}, {"InstallInitialize.", 2}, {"CreateFolders.", 3}} {}

void InstallCallback::onMessage(int messageType, int /*flags*/, const std::string& text) {
    if (messageType != kActionStart) {
        return;
    }
    // "Action" time ": " name "." description: the name is the third token
    // when splitting at every single blank.
    tokens_.clear();
    std::size_t pos = 0;
    for (;;) {
        const auto blank = text.find(' ', pos);
        tokens_.push_back(text.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
        if (blank == std::string::npos) break;
        pos = blank + 1;
    }
    if (tokens_.size() < 3) {
        return;
    }
    const auto it = operations_.find(tokens_[2]);
    if (it != operations_.end()) {
        ClientOperation(kMailboxName).post(it->second);
    }
}

}  // namespace progress
