// Stand-in deployment library: answers each query from its state file
// ("status", "decisions", "clear", "reset", "config"; "call=0" makes every
// call fail) and records the whole query record of every call.
#include <string>

#include "partners/partner_abi.h"
#include "state_file.h"

namespace {
const char* const kName = "deploy";
int anchor;

std::string narrow(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int RegisterDeployEx(partners::DeployQuery* q,
                                                                       partners::DeployReply* reply) {
    using std::to_string;
    standin::recordCall(&anchor, kName,
                        "RegisterDeployEx size=" + to_string(q->size) + " fixed=" + to_string(q->fixed4) + "," +
                            to_string(q->fixed0a) + "," + to_string(q->fixed0b) + "," + to_string(q->fixed0c) +
                            "," + to_string(q->fixed2) + " flags=" + to_string(q->userWebKovaStatus) +
                            to_string(q->userPreviousDecisionsExist) + to_string(q->clearUserPreviousDecisions) +
                            to_string(q->resetUserPreviousDecisions) + to_string(q->systemConfig) +
                            " number=" + to_string(q->number) + " text=" + narrow(q->text) +
                            " entries=" + to_string(reply->count));
    if (standin::stateValue(&anchor, kName, "call", 1) == 0 || reply->count < 1 || reply->entries == nullptr) {
        return 0;
    }
    const char* key = q->userWebKovaStatus            ? "status"
                      : q->userPreviousDecisionsExist ? "decisions"
                      : q->clearUserPreviousDecisions ? "clear"
                      : q->resetUserPreviousDecisions ? "reset"
                      : q->systemConfig               ? "config"
                                                      : nullptr;
    const int fallback = q->userWebKovaStatus ? 1 : q->userPreviousDecisionsExist ? 0 : 1;
    reply->entries[0].result = key != nullptr ? standin::stateValue(&anchor, kName, key, fallback) : -1;
    return 1;
}
