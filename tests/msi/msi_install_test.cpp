// Installs and removals through the msi library on a machine of this
// program's own. The tests share that machine and its install lock, so they
// run one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "machine/installer_service.h"
#include "msi/action_data.h"
#include "msi/database.h"
#include "msi/msi_error.h"
#include "msi_fixtures.h"
#include "msi_test_support.h"

namespace {

namespace fx = msi_fixtures;

std::string machinePackage(const char* file) {
    const std::string path = std::string("C:\\fixtures\\") + file;
    FileUtils::createDirectory("C:\\fixtures");
    std::filesystem::copy_file(std::filesystem::path(fx::kDir) / file, FileUtils::hostPath(path),
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

bool installed(const fx::Package& p) {
    return !msi::getProductInfoOrEmpty(p.productCode, "LocalPackage").empty();
}

void removeIfInstalled(const fx::Package& p) {
    if (!installed(p)) return;
    msi::ActionData data = msi::ActionData::forRemoval();
    data.productCode = Guid(p.productCode);
    msi::uninstallProduct(data);
}

class Recorder : public msi::Callback {
public:
    void onMessage(int type, int flags, const std::string& text) override {
        messages.push_back({type, flags, text});
    }
    struct Message {
        int type, flags;
        std::string text;
    };
    std::vector<Message> messages;
};

std::string tableText(unsigned code) {
    std::unique_ptr<machine::msi::MessageTable> table;
    machine::msi::UINT error = 0;
    std::string text;
    if (machine::msi::openMessageTable(table, error) && table) table->text(code, text);
    return text;
}

TEST(MsiInstallTest, FailingInstallThrowsWithTheInstallersText) {
    const std::string package = machinePackage(fx::kFailing.file);
    const std::string text = tableText(1603);
    ASSERT_FALSE(text.empty()) << "the machine has its message table";
    msi::ActionData data = msi::ActionData::forInstall();
    data.packagePath = package;
    try {
        msi::installProduct(data);
        ADD_FAILURE() << "the package fails on purpose";
    } catch (const msi::Error& e) {
        EXPECT_EQ(e.code(), 1603u);
        const std::string message = e.msi::Error::what();
        EXPECT_EQ(message,
                  "MsiInstallProduct(" + package + ", ) failed. MSI error [1603](" + text + ")");
    }
    EXPECT_FALSE(installed(fx::kFailing));
}

TEST(MsiInstallTest, StatusTableWithTheMessageTablePresent) {
    for (const unsigned status : {1602u, 1603u, 1605u, 1618u, 1619u, 1620u, 1638u}) {
        const std::string text = tableText(status);
        ASSERT_FALSE(text.empty()) << status;
        try {
            msi::handleMsiStatus("MsiConfigureProductEx({X}, 65535, 2, ) ", status);
            ADD_FAILURE() << status;
        } catch (const msi::Error& e) {
            EXPECT_EQ(std::string(e.msi::Error::what()),
                      "MsiConfigureProductEx({X}, 65535, 2, ) failed. MSI error [" +
                          std::to_string(status) + "](" + text + ")");
        }
    }
}

TEST(MsiInstallTest, RestartRequestSucceedsAndIsLogged) {
    removeIfInstalled(fx::kReboot);
    msitest::LogCapture log("install-3010.log");
    msi::ActionData data = msi::ActionData::forInstall();
    data.packagePath = machinePackage(fx::kReboot.file);
    EXPECT_NO_THROW(msi::installProduct(data));
    EXPECT_NE(log.text().find("MsiInstallProduct(" + data.packagePath + ", ) succeeded [3010]"),
              std::string::npos)
        << log.text();
    removeIfInstalled(fx::kReboot);
}

TEST(MsiInstallTest, CallbackGetsActionStartsAndStateIsRestored) {
    removeIfInstalled(fx::kPlain);
    const int before = machine::msi::setInternalUI(5);
    Recorder recorder;
    msi::ActionData data = msi::ActionData::forInstall();
    data.packagePath = machinePackage(fx::kPlain.file);
    data.callback = &recorder;
    msi::installProduct(data);
    EXPECT_TRUE(installed(fx::kPlain));

    std::vector<std::string> actions;
    for (const Recorder::Message& m : recorder.messages) {
        if (m.type != 0x08000000) continue;
        EXPECT_EQ(m.flags, 0);
        ASSERT_EQ(m.text.rfind("Action ", 0), 0u) << m.text;
        // "Action HH:MM:SS: Name. Description"
        const std::size_t nameAt = std::string("Action 12:34:56: ").size();
        actions.push_back(m.text.substr(nameAt, m.text.find('.', nameAt) - nameAt));
    }
    ASSERT_GE(actions.size(), 3u);
    EXPECT_EQ(actions[0], "CostInitialize");
    EXPECT_NE(std::find(actions.begin(), actions.end(), "InstallInitialize"), actions.end());

    // UI level and handler are what they were before the action.
    EXPECT_EQ(machine::msi::setInternalUI(before), 5);
    EXPECT_EQ(machine::msi::setExternalUI(nullptr, 0, nullptr), nullptr);

    msi::ActionData removal = msi::ActionData::forRemoval();
    removal.productCode = Guid(fx::kPlain.productCode);
    msi::uninstallProduct(removal);
    EXPECT_FALSE(installed(fx::kPlain));
}

TEST(MsiInstallTest, PropertyValuesCannotAddAProperty) {
    // Each value would, spliced in unquoted, switch the package's failure on.
    for (const std::string value :
         {"x FAIL_INSTALL=1", "x\" FAIL_INSTALL=1 \"", "x\"FAIL_INSTALL=1", "x\nFAIL_INSTALL=1",
          "x\r\nFAIL_INSTALL=1", "\" FAIL_INSTALL=1"}) {
        removeIfInstalled(fx::kPlain);
        msi::ActionData data = msi::ActionData::forInstall();
        data.packagePath = machinePackage(fx::kPlain.file);
        data.properties["SOME_VALUE"] = value;
        EXPECT_NO_THROW(msi::installProduct(data)) << value;
        EXPECT_TRUE(installed(fx::kPlain)) << value;
    }
    removeIfInstalled(fx::kPlain);
}

TEST(MsiInstallTest, RemovingAnUnknownProductThrows1605) {
    msi::ActionData data = msi::ActionData::forRemoval();
    data.productCode = Guid("{00000000-1111-2222-3333-444444444444}");
    try {
        msi::uninstallProduct(data);
        ADD_FAILURE();
    } catch (const msi::Error& e) {
        EXPECT_EQ(e.code(), 1605u);
        EXPECT_EQ(
            std::string(e.msi::Error::what())
                .rfind("MsiConfigureProductEx({00000000-1111-2222-3333-444444444444}, 65535, 2, "
                       "REBOOT=ReallySuppress) failed. MSI error [1605]",
                       0),
            0u)
            << e.msi::Error::what();
    }
}

TEST(MsiInstallTest, DatabaseReadsAndRefusals) {
    const msi::Database db(machinePackage(fx::kPlain.file));
    EXPECT_EQ(db.getProperty("ProductCode"), fx::kPlain.productCode);
    EXPECT_THROW(db.getProperty("NoSuchProperty"), msi::Error);
    try {
        msi::Database missing("C:\\fixtures\\none.msi");
        ADD_FAILURE();
    } catch (const msi::Error& e) {
        EXPECT_NE(std::string(e.what()).find("MsiOpenDatabase(C:\\fixtures\\none.msi, "
                                             "MSIDBOPEN_READONLY) failed"),
                  std::string::npos);
    }
    EXPECT_THROW(msi::Database(machinePackage(fx::kNotAPackage)), msi::Error);
    EXPECT_THROW(msi::getProductInfo("{00000000-1111-2222-3333-444444444444}", "ProductName"),
                 msi::Error);
    EXPECT_EQ(msi::getProductInfoOrEmpty("{00000000-1111-2222-3333-444444444444}", "ProductName"),
              "");
}

}  // namespace
