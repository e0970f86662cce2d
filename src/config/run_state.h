#pragma once
// The process-wide facts and run state of one installer run: what this build
// installs, and the few values the main sequence sets and other steps read
// (file checks, registry state, usage pings, the sponsor library). Written
// by the main sequence before the threads that read it start, so it carries
// no lock.

#include <string>

// What this build installs; constants of the build.
struct ProductFacts {
    int type;                 // 0 runtime, 1 development kit, 2 graphics toolkit
    int bitness;              // 32, or 64 for a native 64-bit installer
    std::string version;      // "1.8.0_60"
    std::string fullVersion;  // "1.8.0_60-b27"
    std::string prefix() const;  // "krt", "kdk" or "kovagfx"
};
const ProductFacts& productFacts();

struct RunState {
    std::string installMethod = "kxpi";  // at most 18 characters
    bool postStatusEnabled = false;
    std::string postStatusUrl;           // at most 255 characters
    std::string countryLookupUrl;        // at most 255 characters
    std::string countryCode;             // two letters, or empty
    std::string sponsorPreference;
    int sponsorOfferResult = 0;
    // Detail of the last file failure: 900 missing, 901 corrupt, 904 not
    // unpacked; 0 when none.
    int lastErrorDetail = 0;
};
RunState& runState();
// Back to the values a run starts with.
void resetRunState();
