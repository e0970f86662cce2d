// Security baselines: building from documents, every refusal with its text,
// the classification table and the download from the vendor's site.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_test_support.h"
#include "removal/baselines_document.h"
#include "removal/security_baselines.h"

namespace {

using kscrub::BaselineFamily;
using kscrub::SecurityBaselines;

SecurityBaselines fromText(const std::string& text) {
    return SecurityBaselines(xml::Element::load(text.data(), text.size()));
}

SecurityBaselines fromFamilies(const std::vector<BaselineFamily>& families) {
    return fromText(kscrub::writeBaselinesDocument(families));
}

// The message of the exception the families' document gives.
std::string refusal(const std::vector<BaselineFamily>& families) {
    try {
        fromFamilies(families);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(BaselinesTest, ClassificationTable) {
    const SecurityBaselines b = fromFamilies({
        {"1.8.0", "1.8.0_51", "1.8.0_60", true, {}},
        {"1.7.0", "1.7.0_80", "1.7.0_85", false, {{"1.7.0_10", "1.7.0_20"}, {"1.7.0_40", "1.7.0_45"}}},
    });
    struct Case {
        const char* version;
        int status;
    } cases[] = {
        {"1.8.0_60", 5}, {"1.8.0_65", 3}, {"1.8.0_51", 2}, {"1.8.0_55", 2}, {"1.8.0_45", 4},
        // A build number above the latest's absent one.
        {"1.8.0_60-b27", 3},
        {"1.6.0_45", 0}, {"11.0.2+9", 0},
        // Ranges: bounds included, gaps between and outside them.
        {"1.7.0_10", 4}, {"1.7.0_15", 4}, {"1.7.0_20", 4}, {"1.7.0_40", 4}, {"1.7.0_45", 4},
        {"1.7.0_05", 1}, {"1.7.0_21", 1}, {"1.7.0_30", 1}, {"1.7.0_79", 1},
        {"1.7.0_80", 2}, {"1.7.0_85", 5}, {"1.7.0_90", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.classify(KovaVersion(c.version)), c.status) << c.version;
    }
    EXPECT_EQ(b.defaultFamily(), SecurityBaselines::familyOf(KovaVersion("1.8.0_99")));
    EXPECT_EQ(b.newestFamily(), SecurityBaselines::familyOf(KovaVersion("1.8.0")));
}

TEST(BaselinesTest, EveryRefusalHasItsText) {
    struct Case {
        const char* what;
        std::vector<BaselineFamily> families;
        const char* text;
    };
    const Case cases[] = {
        {"two defaults",
         {{"1.8.0", "1.8.0_51", "1.8.0_60", true, {}}, {"1.7.0", "1.7.0_80", "1.7.0_80", true, {}}},
         "Unexpected multiple default families"},
        {"baseline of another family", {{"1.8.0", "1.7.0_51", "1.8.0_60", false, {}}},
         "Expected family: 1.8.0; given version: 1.7.0_51"},
        {"latest of another family", {{"1.8.0", "1.8.0_51", "1.9.0_60", false, {}}},
         "Expected family: 1.8.0; given version: 1.9.0_60"},
        {"baseline above latest", {{"1.8.0", "1.8.0_60", "1.8.0_51", false, {}}},
         "Latest 1.8.0_51 should be upper or equal to base 1.8.0_60"},
        {"empty range", {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_10", "1.7.0_10"}}}},
         "Invalid range: min=1.7.0_10; max=1.7.0_10"},
        {"reversed range", {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_20", "1.7.0_10"}}}},
         "Invalid range: min=1.7.0_20; max=1.7.0_10"},
        {"range of another family", {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.6.0_10", "1.7.0_10"}}}},
         "Expected family: 1.7.0; given version: 1.6.0_10"},
        {"range up to the baseline", {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_10", "1.7.0_80"}}}},
         "Version range [1.7.0_10|1.7.0_80] intersects with 1.7.0_80 security baseline."},
        {"overlapping ranges",
         {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_10", "1.7.0_20"}, {"1.7.0_15", "1.7.0_30"}}}},
         "Version range [1.7.0_15|1.7.0_30] overlaps with another range."},
        {"range around another",
         {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_10", "1.7.0_20"}, {"1.7.0_05", "1.7.0_30"}}}},
         "Version range [1.7.0_05|1.7.0_30] overlaps with another range."},
        {"range sharing a bound",
         {{"1.7.0", "1.7.0_80", "1.7.0_80", false, {{"1.7.0_10", "1.7.0_20"}, {"1.7.0_20", "1.7.0_30"}}}},
         "Version range [1.7.0_20|1.7.0_30] overlaps with another range."},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(endsWith(refusal(c.families), c.text)) << c.what << ": " << refusal(c.families);
    }
}

TEST(BaselinesTest, FamilyWithoutIdIsRefusedWithTheMapKeyText) {
    try {
        fromText("<krtVersions><family><baselineVersion>1.8.0_51</baselineVersion>"
                 "<latestVersion>1.8.0_60</latestVersion></family></krtVersions>");
        FAIL() << "accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_TRUE(endsWith(e.what(), "invalid map<K, T> key")) << e.what();
    }
}

TEST(BaselinesTest, RangeAboveTheBaselineIsIgnoredWithAWarning) {
    nettest::LogCapture log("baselines-ignored.log");
    const SecurityBaselines b = fromFamilies(
        {{"1.7.0", "1.7.0_40", "1.7.0_80", false, {{"1.7.0_40", "1.7.0_50"}, {"1.7.0_10", "1.7.0_20"}}}});
    EXPECT_EQ(b.families().at(SecurityBaselines::familyOf(KovaVersion("1.7.0"))).rangeBounds,
              (std::vector<KovaVersion>{KovaVersion("1.7.0_10"), KovaVersion("1.7.0_20")}));
    EXPECT_NE(log.text().find("Ignore version range [1.7.0_40|1.7.0_50] as it is completely above 1.7.0_40 "
                              "security baseline."),
              std::string::npos);
}

TEST(BaselinesTest, ARepeatedFamilyReplacesTheEarlierAndNewestIsTheGreatest) {
    const SecurityBaselines b = fromFamilies({{"1.8.0_20", "1.8.0_51", "1.8.0_60", false, {}},
                                              {"11.0.2", "11.0.2+9", "11.0.2+9", false, {}},
                                              {"1.8.0", "1.8.0_25", "1.8.0_31", false, {}}});
    EXPECT_EQ(b.families().size(), 2u);
    EXPECT_EQ(b.classify(KovaVersion("1.8.0_31")), SecurityBaselines::kLatest);
    EXPECT_EQ(b.newestFamily(), SecurityBaselines::familyOf(KovaVersion("11.0.2+9")));
    EXPECT_EQ(b.defaultFamily(), KovaVersion());
}

TEST(BaselinesTest, MissingVersionElementIsAnEmptyTextAndRefused) {
    EXPECT_THROW(fromText("<krtVersions><family id=\"1.8.0\"><latestVersion>1.8.0_60</latestVersion>"
                          "</family></krtVersions>"),
                 std::exception);
    EXPECT_THROW(fromText("<krtVersions><family"), std::exception);
}

class BaselinesDownloadTest : public nettest::SiteTest {
protected:
    std::string address() const { return url("/applet/kovaLatestVersion.xml", "www.kova.com"); }
};

TEST_F(BaselinesDownloadTest, LoadsFromTheSiteAsKovaScrub) {
    site.addFile("/applet/kovaLatestVersion.xml",
                 kscrub::writeBaselinesDocument({{"1.8.0", "1.8.0_51", "1.8.0_60", true, {}}}));
    const SecurityBaselines b(address());
    EXPECT_EQ(b.classify(KovaVersion("1.8.0_45")), SecurityBaselines::kBelowBaseline);
    ASSERT_EQ(site.requestCount("GET", "/applet/kovaLatestVersion.xml"), 1u);
    EXPECT_EQ(site.requests().back().header("User-Agent"), "KovaScrub");
}

TEST_F(BaselinesDownloadTest, MissingDocumentOversizeAndPlainHttpAreErrors) {
    EXPECT_THROW(SecurityBaselines{address()}, HttpConnection::http_error);
    site.addFile("/applet/kovaLatestVersion.xml", std::string(HttpConnection::kMaxBufferSize + 1, ' '));
    EXPECT_THROW(SecurityBaselines{address()}, HttpConnection::content_is_too_big);
    EXPECT_THROW(SecurityBaselines{"http://www.kova.com/applet/kovaLatestVersion.xml"}, std::exception);
}

TEST(BaselinesSettingsTest, DefaultAddressIsHttpsOnTheVendorsWebHost) {
    const std::string url = SecurityBaselines::defaultUrl();
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_TRUE(endsWith(url, "/applet/kovaLatestVersion.xml"));
}

}  // namespace
