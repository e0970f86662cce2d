// The removal's ping text for every situation the removal can end in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "removal/scrub_ping_data.h"

namespace {

using kscrub::KovaScrubPingData;

InstalledKova krt(const char* version, int bits) {
    InstalledKova k;
    k.version = KovaVersion(version);
    k.bits = bits;
    return k;
}

TEST(PingDataTest, TextOfEachCase) {
    const InstalledKova u45 = krt("1.6.0_45", 32), u80x64 = krt("1.7.0_80", 64), u80 = krt("1.7.0_80", 32),
                        u51x64 = krt("1.8.0_51", 64), b15 = krt("1.7.0_80-b15", 64);
    struct Case {
        const char* what;
        std::vector<InstalledKova> installed, notSelected;
        std::vector<std::pair<InstalledKova, int>> results;
        bool drs, ignored;
        std::string text;
    };
    const Case cases[] = {
        {"nothing installed", {}, {}, {}, false, false, ""},
        {"rule set", {u80, u45}, {}, {}, true, false, "uninstaller~ua102~XX"},
        {"two removed", {u80x64, u45}, {}, {{u80x64, 1}, {u45, 1}}, false, false,
         "unkrt~1~1.7.0_80:64;unkrt~1~1.6.0_45:32;uninstaller~ua500~XX"},
        {"nothing out of date", {u51x64, u80}, {}, {}, false, false,
         "unkrt~-22~1.8.0_51:64;unkrt~-22~1.7.0_80:32;uninstaller~ua100~XX"},
        {"remind me later", {u51x64, u80}, {u80}, {}, false, true,
         "unkrt~-22~1.8.0_51:64;unkrt~-20~1.7.0_80:32;uninstaller~ua101~XX"},
        {"one unticked, the other failed", {u80x64, u45}, {u45}, {{u80x64, 0}}, false, false,
         "unkrt~-20~1.6.0_45:32;unkrt~0~1.7.0_80:64;uninstaller~ua100~XX"},
        {"every candidate unticked", {u80x64, u45}, {u80x64, u45}, {}, false, false,
         "unkrt~-20~1.7.0_80:64;unkrt~-20~1.6.0_45:32;uninstaller~ua101~XX"},
        {"build left out", {b15}, {}, {{b15, 1}}, false, false, "unkrt~1~1.7.0_80:64;uninstaller~ua500~XX"},
        {"one of two failed", {u80x64, u45, u51x64}, {}, {{u80x64, 0}, {u45, 1}}, false, false,
         "unkrt~-22~1.8.0_51:64;unkrt~0~1.7.0_80:64;unkrt~1~1.6.0_45:32;uninstaller~ua500~XX"},
    };
    for (const Case& c : cases) {
        KovaScrubPingData ping;
        ping.setInstalled(c.installed);
        ping.setIsDRS(c.drs);
        if (c.ignored) ping.setIsIgnoredByUser();
        ping.setNotSelected(c.notSelected);
        for (const auto& [record, result] : c.results) ping.addUninstalledVersion(record, result);
        EXPECT_EQ(ping.createUninstallPing(), c.text) << c.what;
        EXPECT_EQ(ping.createUninstallPing(), c.text) << c.what << " (second call)";
    }
}

TEST(PingDataTest, RecordsDifferingInBitsOrTypeAreDifferentProducts) {
    KovaScrubPingData ping;
    InstalledKova kdk = krt("1.7.0_80", 32);
    kdk.type = 1;
    ping.setInstalled({krt("1.7.0_80", 32), krt("1.7.0_80", 64), kdk});
    ping.addUninstalledVersion(krt("1.7.0_80", 32), 1);
    const auto secure = ping.calculateSecureVersions();
    ASSERT_EQ(secure.size(), 2u);
    EXPECT_EQ(secure[0].bits, 64);
    EXPECT_EQ(secure[1].type, 1);
}

}  // namespace
