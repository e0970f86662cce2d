// Stand-in sponsor library: offers what its state file says (key "offer",
// default 0) and reports "deploy" (default 1) for the deployment.
#include "partners/partner_abi.h"
#include "state_file.h"

namespace {
const char* const kName = "kova_sp";
int anchor;
}  // namespace

extern "C" __attribute__((visibility("default"))) int GetSponsorOffer(const char* preference) {
    standin::recordCall(&anchor, kName, std::string("GetSponsorOffer preference=") + (preference ? preference : "<null>"));
    return standin::stateValue(&anchor, kName, "offer", 0);
}

// A variant without this export shows how a broken library is refused.
#ifndef KOVA_SP_WITHOUT_DEPLOY
extern "C" __attribute__((visibility("default"))) int DeploySponsor(int offer, const char* value) {
    standin::recordCall(&anchor, kName, "DeploySponsor offer=" + std::to_string(offer) +
                                            " value=" + (value ? value : "<null>"));
    return standin::stateValue(&anchor, kName, "deploy", 1);
}

#endif

static_assert(sizeof(GetSponsorOfferFn*) == sizeof(&GetSponsorOffer));
