#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "machine/installer_service.h"
#include "msi/msi_error.h"
#include "msi_test_support.h"

namespace {

TEST(MsiStatusTest, SuccessCodesLogAndReturn) {
    struct Case {
        unsigned status;
        std::string record;
    };
    for (const Case& c : {Case{0, "MsiInstallProduct(a.msi, ) succeeded\r\n"},
                          Case{1641, "MsiInstallProduct(a.msi, ) succeeded [1641]\r\n"},
                          Case{3010, "MsiInstallProduct(a.msi, ) succeeded [3010]\r\n"}}) {
        msitest::LogCapture log("status-" + std::to_string(c.status) + ".log");
        EXPECT_NO_THROW(msi::handleMsiStatus("MsiInstallProduct(a.msi, ) ", c.status));
        EXPECT_NE(log.text().find(c.record), std::string::npos) << log.text();
    }
}

TEST(MsiStatusTest, FailureWithoutMessageTableLogsTheLoadFailure) {
    msitest::WithoutMessageTable noTable;
    for (const unsigned status : {1602u, 1603u, 1605u, 1618u, 1619u, 1620u, 1638u}) {
        msitest::LogCapture log("status-fail-" + std::to_string(status) + ".log");
        try {
            msi::handleMsiStatus("MsiInstallProduct(a.msi, /qn) ", status);
            ADD_FAILURE() << status << " did not throw";
        } catch (const KdsError<msi::Error>& e) {
            EXPECT_EQ(e.code(), status);
            EXPECT_EQ(
                std::string(e.msi::Error::what()),
                "MsiInstallProduct(a.msi, /qn) failed. MSI error [" + std::to_string(status) + "]");
            EXPECT_NE(std::string(e.what()).find("msi::handleMsiStatus"), std::string::npos);
        }
        const std::string text = log.text();
        EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
        EXPECT_NE(text.find("LoadLibraryExW(msimsg.dll) failed with system error "),
                  std::string::npos)
            << text;
    }
}

TEST(MsiStatusTest, JoiningRuleDependsOnTheContextsLastCharacter) {
    msitest::WithoutMessageTable noTable;
    struct Case {
        const char* context;
        const char* expected;
    };
    for (const Case& c : {Case{"  call failed  ", "call failed. MSI error [5]"},
                          Case{"call failed:", "call failed: MSI error [5]"},
                          Case{"call failed.", "call failed. MSI error [5]"},
                          Case{"why?", "why? MSI error [5]"}, Case{"", "MSI error [5]"}}) {
        EXPECT_EQ(msi::makeMessage(5, c.context), c.expected) << c.context;
    }
}

}  // namespace
