#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/guid.h"
#include "products/installed_kova_tracker.h"
#include "products/product_templates.h"

namespace {

struct MatchCase {
    const char* why;
    std::string code;
    int row;  // 1-based; 0 = no match
    std::string version;
};

TEST(ProductTemplatesTest, MatchTable) {
    const std::vector<MatchCase> cases = {
        {"row 9, 1.8.0 update 60", "{7B1E0A53-4C2D-4F6A-9E8B-D8A3218060F0}", 9, "1.8.0_60"},
        {"row 10, its 64-bit twin", "{7B1E0A53-4C2D-4F6A-9E8B-D9A6418060F0}", 10, "1.8.0_60"},
        {"row 7 with update digits 00 has no update part", "{7B1E0A53-4C2D-4F6A-9E8B-C6003217000A}",
         7, "1.7.0"},
        {"row 1 fixed parts and two update digits", "{7B1E0A53-4C2D-4F6A-9E8B-A01420000051}", 1,
         "1.4.2_05"},
        {"row 3 fixed 1.5, micro from the code", "{7B1E0A53-4C2D-4F6A-9E8B-A21500000111}", 3,
         "1.5.0_11"},
        {"row 6 development kit without update", "{7B1E0A53-4C2D-4F6A-9E8B-B50064180ABC}", 6,
         "1.8.0"},
        {"row 11 three update digits", "{7B1E0A53-4C2D-4F6A-9E8B-EA3218015101}", 11, "1.8.0_151"},
        {"row 15 graphics toolkit, two micro digits", "{7B1E0A53-4C2D-4F6A-9E8B-FE2240000032}", 15,
         "2.2.40"},
        {"row 14 graphics toolkit 64-bit", "{7B1E0A53-4C2D-4F6A-9E8B-FD0224000064}", 14, "2.2.4"},
        {"lower case never matches", "{7b1e0a53-4c2d-4f6a-9e8b-d8a3218060f0}", 0, ""},
        {"X excludes lower-case letters", "{7B1E0A53-4C2D-4F6A-9E8B-D8a3218060F0}", 0, ""},
        {"X excludes other letters", "{7B1E0A53-4C2D-4F6A-9E8B-D8G3218060F0}", 0, ""},
        {"a letter where a digit is wanted", "{7B1E0A53-4C2D-4F6A-9E8B-D8A32A8060F0}", 0, ""},
        {"another length", "{7B1E0A53-4C2D-4F6A-9E8B-D8A3218060F0", 0, ""},
        {"without braces", "7B1E0A53-4C2D-4F6A-9E8B-D8A3218060F0", 0, ""},
        {"fixed digit differs", "{7B1E0A53-4C2D-4F6A-9E8B-D8A3318060F0}", 0, ""},
        {"an unrelated product", "{11111111-2222-3333-4444-555555555555}", 0, ""},
    };
    const auto& rows = products::productCodeTemplates();
    for (const MatchCase& c : cases) {
        const auto match = products::matchProductCode(c.code);
        if (c.row == 0) {
            EXPECT_FALSE(match.has_value()) << c.why;
            continue;
        }
        ASSERT_TRUE(match.has_value()) << c.why;
        EXPECT_EQ(match->row, &rows[static_cast<std::size_t>(c.row - 1)]) << c.why;
        EXPECT_EQ(match->versionText, c.version) << c.why;
    }
}

TEST(ProductTemplatesTest, RowsHaveTheirTypesAndBits) {
    const int types[16] = {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2};
    const int bits[16] = {32, 32, 32, 64, 32, 64, 32, 64, 32, 64, 32, 64, 32, 64, 32, 64};
    const auto& rows = products::productCodeTemplates();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].type, types[i]) << i + 1;
        EXPECT_EQ(rows[i].bits, bits[i]) << i + 1;
        EXPECT_EQ(std::string(rows[i].text).size(), 38u) << i + 1;
    }
}

TEST(ProductTemplatesTest, UpgradeCodesCarryBitsAndMajor) {
    EXPECT_EQ(products::upgradeCodeFor(0, 64, 11), "{5C3F81B0-7D4E-4A29-B6C1-0A1F06420011}");
    EXPECT_EQ(products::upgradeCodeFor(0, 32, 9), "{5C3F81B0-7D4E-4A29-B6C1-0A1F03220009}");
    EXPECT_EQ(products::upgradeCodeFor(1, 64, 11), "{64E4C7D9-1B3A-4F58-8C62-5D90E7A00110}");
    EXPECT_EQ(products::upgradeCodeFor(1, 32, 99), "{32E4C7D9-1B3A-4F58-8C62-5D90E7A00990}");
    try {
        products::upgradeCodeFor(2, 32, 9);
        ADD_FAILURE() << "type 2 has no upgrade code";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Unrecognized product type"), std::string::npos);
    }
}

// Trackers that hand out a fixed list, for the group's rules.
template <int Which>
class ListTracker : public InstalledKovaTracker {
public:
    static std::vector<std::string>& codes() {
        static std::vector<std::string> list;
        return list;
    }
    static int& made() {
        static int count = 0;
        return count;
    }
    ListTracker() { ++made(); }
    TrackedProduct* next() override {
        if (index_ >= codes().size()) return nullptr;
        current_ = TrackedProduct();
        current_.productCode = codes()[index_++];
        current_.type = Which;
        return &current_;
    }

private:
    std::size_t index_ = 0;
    TrackedProduct current_;
};

TEST(GroupTrackerTest, DropsProductsTrackedTwiceAndKeepsTheFirstReport) {
    ListTracker<0>::codes() = {"{A}", "{B}", "{A}"};
    ListTracker<1>::codes() = {"{B}", "{C}", "{D}", "{C}"};
    ListTracker<0>::made() = 0;
    ListTracker<1>::made() = 0;
    const auto logPath = std::filesystem::path(::testing::TempDir()) / "group-tracker.log";
    std::filesystem::remove(logPath);
    const std::string saved = Logger::instance().path();
    Logger::instance().setPath(logPath.string());

    GroupTracker<ListTracker<0>, ListTracker<1>> group;
    std::vector<std::pair<std::string, int>> seen;
    EXPECT_EQ(ListTracker<1>::made(), 0);  // members are made when first asked
    while (TrackedProduct* p = group.next()) seen.emplace_back(p->productCode, p->type);
    EXPECT_EQ(group.next(), nullptr);
    Logger::instance().setPath(saved);

    const std::vector<std::pair<std::string, int>> expected = {
        {"{A}", 0}, {"{B}", 0}, {"{C}", 1}, {"{D}", 1}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ListTracker<0>::made(), 1);
    EXPECT_EQ(ListTracker<1>::made(), 1);
    std::ifstream in(logPath, std::ios::binary);
    const std::string log(std::istreambuf_iterator<char>(in), {});
    for (const char* code : {"{A}", "{B}", "{C}"}) {
        EXPECT_NE(log.find(std::string("Product with ProductCode=[") + code +
                           "] is tracked multiple times"),
                  std::string::npos)
            << code << "\n"
            << log;
    }
    EXPECT_NE(log.find("WARNING"), std::string::npos);
}

TEST(TopTrackerTest, MachineWithoutProductsEndsAtOnce) {
    // This program's machine never has a package installed.
    EXPECT_EQ(makeInstalledKovaTracker()->next(), nullptr);
}

TEST(GroupTrackerTest, EmptyMembersEndAtOnce) {
    ListTracker<0>::codes().clear();
    ListTracker<1>::codes().clear();
    GroupTracker<ListTracker<0>, ListTracker<1>> group;
    EXPECT_EQ(group.next(), nullptr);
}

}  // namespace
