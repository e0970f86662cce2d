// Silent runs over a flaky vendor site: a cut-short package is resumed, a
// site that is briefly unavailable is waited for, a package that changed
// under the transfer is fetched again whole, and a site that stays broken
// still ends the run as it always did.

#include "e2e_support.h"

namespace e2e {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

class ResilienceTest : public InstallerTest {
protected:
    std::vector<std::string> packageRanges() {
        std::vector<std::string> out;
        for (const auto& r : site_->requests()) {
            if (r.method == "GET" && r.path == kFullPackage) out.push_back(r.header("Range"));
        }
        return out;
    }
    std::int64_t packageSize() { return static_cast<std::int64_t>(fs::file_size(world_ / kFullPackage.substr(1))); }
};

TEST_F(ResilienceTest, PackageResetHalfWayIsResumedAndInstalls) {
    vendor::Fault reset;
    reset.method = "GET";  // the size probe is not the transfer
    reset.truncateAfter = packageSize() / 2;
    reset.reset = true;
    reset.times = 1;
    site_->setFault(kFullPackage, reset);
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_TRUE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    const auto ranges = packageRanges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
    const std::string log = this->log();
    EXPECT_EQ(count(log, "krt1.8.0_60full.msi resumed at byte "), 1u) << log;
    EXPECT_NE(log.find("Wrapper exit code: 0"), std::string::npos);
}

TEST_F(ResilienceTest, ServiceUnavailableTwiceThenInstalls) {
    vendor::Fault unavailable;
    unavailable.method = "GET";  // the size probe is not the transfer
    unavailable.status = 503;
    unavailable.times = 2;
    site_->setFault(kFullPackage, unavailable);
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_TRUE(runtimeInstalled());
    EXPECT_EQ(gets(kFullPackage), 3u);
    EXPECT_EQ(count(log(), "Http error, status: 503), retrying in "), 2u);
}

TEST_F(ResilienceTest, PackageChangedMidwayIsFetchedWhole) {
    vendor::Fault changing;
    changing.method = "GET";  // the size probe is not the transfer
    changing.changingValidator = true;
    changing.truncateAfter = packageSize() / 3;
    changing.cutTimes = 1;
    site_->setFault(kFullPackage, changing);
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_TRUE(runtimeInstalled());
    const auto ranges = packageRanges();
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(packageSize() / 3) + "-");
    EXPECT_EQ(ranges[2], "");
    EXPECT_NE(log().find("different file at "), std::string::npos);
}

TEST_F(ResilienceTest, RangeIgnoredRestartsTheFile) {
    vendor::Fault noRange;
    noRange.method = "GET";  // the size probe is not the transfer
    noRange.ignoreRange = true;
    noRange.truncateAfter = packageSize() / 3;
    noRange.cutTimes = 1;
    site_->setFault(kFullPackage, noRange);
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_TRUE(runtimeInstalled());
    EXPECT_EQ(packageRanges().size(), 2u);
    EXPECT_NE(log().find("whole file sent again by "), std::string::npos);
}

TEST_F(ResilienceTest, PersistentServerErrorStillEndsTheRunAsBefore) {
    vendor::Fault serverError;
    serverError.method = "GET";  // the size probe is not the transfer
    serverError.status = 500;
    site_->setFault(kFullPackage, serverError);
    EXPECT_EQ(run({"/s"}), -62);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    EXPECT_EQ(gets(kFullPackage), static_cast<std::size_t>(KOVA_NET_RETRY_ATTEMPTS));
    EXPECT_TRUE(pings().empty());
}

}  // namespace
}  // namespace e2e
