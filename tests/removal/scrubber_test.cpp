// Which installed products the removal offers: baselines status, families
// without a record, static runtimes and the product just installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "removal/baselines_document.h"
#include "removal/scrubber.h"

namespace {

using kscrub::Scrubber;
using kscrub::ScrubberSources;
using kscrub::SecurityBaselines;

InstalledKova record(const char* version, int bits, int type = 0, int mode = kModeOrdinary,
                     const char* code = nullptr) {
    InstalledKova k;
    k.type = type;
    k.bits = bits;
    k.version = KovaVersion(version);
    k.mode = mode;
    if (code != nullptr) k.productCode = Guid(code);
    return k;
}

// A scrubber over `installed` with baselines for 1.8.0 and 1.7.0.
Scrubber scrubberOver(std::vector<InstalledKova> installed, int* seenFilter = nullptr) {
    ScrubberSources sources;
    sources.detect = [installed, seenFilter](int filter) {
        if (seenFilter != nullptr) *seenFilter = filter;
        return installed;
    };
    sources.loadBaselines = [] {
        const std::string text = kscrub::writeBaselinesDocument(
            {{"1.8.0", "1.8.0_51", "1.8.0_60", true, {}},
             {"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_10", "1.7.0_20"}}}});
        return SecurityBaselines(xml::Element::load(text.data(), text.size()));
    };
    return Scrubber(true, false, sources);
}

std::vector<std::string> names(const std::vector<InstalledKova>& list) {
    std::vector<std::string> out;
    for (const auto& k : list) out.push_back(k.version.toString() + ":" + std::to_string(k.bits));
    return out;
}

TEST(ScrubberTest, CandidatesByStatusFamilyAndMode) {
    int filter = 0;
    Scrubber s = scrubberOver({
        record("1.8.0_60-b27", 64),  // 3: above the latest written without build
        record("1.8.0_51-b16", 32),  // 2: at the baseline (build above), below the latest
        record("1.8.0_45-b15", 64),  // 4: below, no ranges
        record("1.7.0_15", 32),      // 4: inside a range
        record("1.7.0_30", 32),      // 1: outside every range
        record("1.6.0_45", 32),      // 0, older family: out of date
        record("11.0.2+9", 64),      // 0, newer family: kept
        record("1.8.0_40", 64, 0, kModeStatic),  // static runtime: never offered
        record("1.8.0_40", 64, 2),               // not a runtime: the static rule does not apply
    }, &filter);
    EXPECT_EQ(filter, 0x31);
    EXPECT_EQ(names(s.candidates()),
              (std::vector<std::string>{"1.8.0_45-b15:64", "1.8.0_40:64", "1.7.0_30:32", "1.7.0_15:32",
                                        "1.6.0_45:32"}));
    EXPECT_EQ(s.relevantInstalled().size(), 9u);
    EXPECT_EQ(names(s.relevantInstalled()).front(), "11.0.2+9:64");
}

TEST(ScrubberTest, GraphicsToolkitsOnlyWhenAsked) {
    int filter = 0;
    ScrubberSources sources;
    sources.detect = [&](int f) {
        filter = f;
        return std::vector<InstalledKova>{};
    };
    Scrubber s(false, true, sources);
    EXPECT_EQ(filter, 0x35);
    EXPECT_TRUE(s.candidates().empty());
}

TEST(ScrubberTest, TheProductJustInstalledIsNeverOffered) {
    const char* code = "{7B1E0A53-4C2D-4F6A-9E8B-D9A6418060F0}";
    // Detection could not read the build: the release alone, below the baseline's build.
    InstalledKova releaseOnly = record("1.8.0_60", 64);
    releaseOnly.version = KovaVersion("1.8.0_60").release();
    const InstalledKova old = record("1.8.0_45-b15", 64);

    struct Case {
        const char* what;
        InstalledKova justInstalled;
        InstalledKova found;
        bool offered;
    };
    InstalledKova releaseOnlyWithCode = releaseOnly;
    releaseOnlyWithCode.productCode = Guid(code);
    InstalledKova releaseOnly32 = releaseOnly;
    releaseOnly32.bits = 32;
    const Case cases[] = {
        {"same version, bits, type", record("1.8.0_45-b15", 64), old, false},
        {"by product code", record("1.8.0_60-b27", 64, 0, kModeNone, code), releaseOnlyWithCode, false},
        {"another code keeps the rule of codes", record("1.8.0_60-b27", 64, 0, kModeNone,
                                                        "{7B1E0A53-4C2D-4F6A-9E8B-D8A3218060F0}"),
         releaseOnlyWithCode, true},
        {"no code: same release and bits, build absent", record("1.8.0_60-b27", 64), releaseOnly, false},
        {"no code: other bits", record("1.8.0_60-b27", 64), releaseOnly32, true},
        {"no code: build present", record("1.8.0_60-b27", 64), record("1.8.0_45-b15", 64), true},
    };
    for (const Case& c : cases) {
        // The baselines make 1.8.0_60 without build out of date (baseline 1.8.0_60-b27).
        ScrubberSources sources;
        sources.detect = [&](int) { return std::vector<InstalledKova>{c.found}; };
        sources.loadBaselines = [] {
            const std::string text =
                kscrub::writeBaselinesDocument({{"1.8.0", "1.8.0_60-b27", "1.8.0_60-b27", false, {}}});
            return SecurityBaselines(xml::Element::load(text.data(), text.size()));
        };
        Scrubber s(true, false, sources);
        s.exclude(c.justInstalled);
        EXPECT_EQ(s.candidates().size(), c.offered ? 1u : 0u) << c.what;
        EXPECT_EQ(s.relevantInstalled().size(), c.offered ? 1u : 0u) << c.what;
    }
}

TEST(ScrubberTest, BaselineErrorsReachTheCaller) {
    ScrubberSources sources;
    bool detected = false;
    sources.detect = [&](int) {
        detected = true;
        return std::vector<InstalledKova>{};
    };
    sources.loadBaselines = []() -> SecurityBaselines { throw std::runtime_error("unreachable"); };
    EXPECT_THROW(Scrubber(true, false, sources), std::runtime_error);
    EXPECT_FALSE(detected);
}

}  // namespace
