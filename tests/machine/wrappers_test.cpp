#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/all_utils.h"
#include "base/com_utils.h"
#include "base/file_utils.h"
#include "base/guid.h"
#include "base/resource.h"
#include "base/sysinfo.h"

namespace {

TEST(GuidTest, GeneratesParsesAndPrints) {
    const Guid g("{6b29fc40-CA47-1067-B31D-00DD010662DA}");
    EXPECT_EQ(g.toString(), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    EXPECT_EQ(Guid(g.toString()), g);
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const Guid n = Guid::generate();
        EXPECT_EQ(n.toString()[15], '4');  // version 4
        EXPECT_TRUE(seen.insert(n.toString()).second);
    }
    EXPECT_TRUE(Guid().isNull());
    for (const char* bad : {"", "6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40-CA47-1067-B31D-00DD010662DZ}",
                            "{6B29FC40CA47-1067-B31D-00DD010662DA0}"}) {
        try {
            Guid parsed(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with("IIDFromString(" + std::string(bad) + ") failed"));
        }
    }
}

const char kPage[] = "<html></html>";
const Resource::Registrar kPageResource("welcome.html", "HTML", kPage, sizeof kPage - 1);

TEST(ResourceTest, FindsByNameAndTypeIgnoringCase) {
    const Resource::Data d = Resource::getPtr("WELCOME.HTML", "html");
    EXPECT_EQ(std::string(static_cast<const char*>(d.ptr), d.size), "<html></html>");
    try {
        Resource::getPtr("missing.html", "HTML");
        FAIL();
    } catch (const SysError& e) {
        EXPECT_EQ(e.code(), 1814u);
        EXPECT_NE(std::string(e.what()).find("cannot find resource (name='missing.html', type='HTML')"),
                  std::string::npos);
    }
}

TEST(SysInfoTest, TheDefaultMachineIsNewestAnd64Bit) {
    ComInitializer com;
    OleInitializer ole;
    EXPECT_EQ(SysInfo::osLevel(), 6);
    EXPECT_EQ(SysInfo::osName(), "10.0");
    EXPECT_EQ(SysInfo::arch(), "amd64");
    EXPECT_TRUE(SysInfo::isWow64());
    EXPECT_EQ(SysInfo::getSystemWow64Dir(), "C:\\Windows\\SysWOW64");
    EXPECT_GE(SysInfo::getProcessorInfo(), 1u);
    EXPECT_FALSE(SysInfo::getProcessModulePath().empty());
    const std::string cache = SysInfo::getPatchCache(64);
    EXPECT_EQ(cache, "C:\\ProgramData\\Corvid\\Kova\\installcache_x64");
    EXPECT_TRUE(FileUtils::directoryExists("C:\\ProgramData"));
    EXPECT_THROW(SysInfo::getPatchCache(16), std::runtime_error);
    EXPECT_TRUE(SysInfo::getUserAppDataLowDir().ends_with("\\AppData\\LocalLow"));
    // A 32-bit program is shown the x86 folder.
    EXPECT_EQ(SysInfo::SHGetFolderPathAdapter(CSIDL_PROGRAM_FILES, false), "C:\\Program Files (x86)");
    // The 32-bit common files folder, whatever the program's word size.
    EXPECT_EQ(SysInfo::SHGetFolderPathAdapter(CSIDL_PROGRAM_FILES_COMMONX86, false),
              "C:\\Program Files (x86)\\Common Files");
    EXPECT_THROW(SysInfo::SHGetFolderPathAdapter(0x7777, false), ComError);
}

TEST(AllUtilsTest, SysLinkMarkupAndFonts) {
    std::string markup;
    ASSERT_TRUE(AllUtils::MakeLink4SysLink("See <l>the site</l> now", "https://x.example/", &markup));
    EXPECT_EQ(markup, "See <A HREF=\"https://x.example/\">the site</A> now");
    EXPECT_FALSE(AllUtils::MakeLink4SysLink("no tags", "https://x.example/", &markup));
    EXPECT_FALSE(AllUtils::MakeLink4SysLink("<l>x</l>", "", &markup));
    EXPECT_EQ(AllUtils::dialogFontFace("japan", 6), "MS UI Gothic");
    EXPECT_EQ(AllUtils::dialogFontFace("Germany", 6), "Segoe UI");
    EXPECT_EQ(AllUtils::dialogFontFace("Germany", 1), "Helio Sans");
}

}  // namespace
