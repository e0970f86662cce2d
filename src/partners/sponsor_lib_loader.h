#pragma once
// The sponsor library ("kova_sp.dll", downloaded beside the package): shows
// the sponsor offer and deploys what was accepted. It is never loaded from
// a path after it was checked: init copies it into a sealed memory file,
// checks that copy's SHA-256 against the configuration's digest and its
// appended signature against the machine's trust store, and loads that very
// copy. A library that fails any check, or lacks a signature, is refused.
// Nothing here throws to its callers.

#include <cstddef>
#include <optional>
#include <string>

#include "base/dll.h"
#include "base/sealed_file.h"
#include "partners/partner_abi.h"

namespace partners {

class SponsorLibLoader {
public:
    // Larger libraries are refused before they are read.
    static constexpr std::size_t kMaxLibraryBytes = 64u << 20;

    SponsorLibLoader() = default;
    ~SponsorLibLoader();
    SponsorLibLoader(const SponsorLibLoader&) = delete;
    SponsorLibLoader& operator=(const SponsorLibLoader&) = delete;

    // Loads the library at `path` when its bytes have the SHA-256
    // `expectedSha256` (hex, any case) and a trusted signature, and finds
    // both exports; logs and returns false otherwise. Replaces a library
    // loaded earlier.
    bool init(const std::string& path, const std::string& expectedSha256);
    // GetSponsorOffer(preference); -1 when not loaded.
    int getOffer(const std::string& preference);
    // DeploySponsor(offer, value); 0 when not loaded.
    int deploy(int offer, const std::string& value);
    bool loaded() const noexcept { return getOffer_ != nullptr; }

private:
    void unload() noexcept;

    std::optional<SealedFile> copy_;  // outlives the library loaded from it
    std::optional<Dll> dll_;
    GetSponsorOfferFn* getOffer_ = nullptr;
    DeploySponsorFn* deploySponsor_ = nullptr;
};

}  // namespace partners
