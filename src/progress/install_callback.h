#pragma once
// The installer service's messages as progress: the start of the three
// actions this program can see is posted to the progress mailbox as
// operations 1 to 3.

#include <map>
#include <string>
#include <vector>

#include "msi/action_data.h"

namespace progress {

class InstallCallback : public msi::Callback {
public:
    InstallCallback();
    // Action-start messages ("Action 12:00:01: CostInitialize. ...") of the
    // mapped actions post their operation; every other message is ignored.
    void onMessage(int messageType, int flags, const std::string& text) override;

private:
    std::map<std::string, int> operations_;
    std::vector<std::string> tokens_;
};

}  // namespace progress
