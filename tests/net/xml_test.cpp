#include <gtest/gtest.h>

#include "base/locale.h"
#include "net/installer_config_xml.h"
#include "net/xml_element.h"

namespace {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}


TEST(XmlElementTest, TextDropsWhitespaceNodesAndTrimsEnds) {
    const auto root = xml::Element::load(
        "<a>\n  <b>  one two \n</b>\n  <c><![CDATA[ x ]]></c>\n  <d>\n   <e>inner</e>\n  </d>\n</a>");
    EXPECT_EQ(root.selectElement("b").text(), "one two");
    EXPECT_EQ(root.selectElement("c").text(), "x");
    EXPECT_EQ(root.selectElement("d").text(), "inner");
    EXPECT_EQ(root.text(), "one two \n x inner");
}

TEST(XmlElementTest, NameAttributesAndQueries) {
    const auto root = xml::Element::load(
        R"(<r><i xml:lang="de" version="1.0"/><i xml:lang="en" version="1.0">t</i>text<!-- c --></r>)");
    EXPECT_EQ(root.name(), "r");
    const auto items = root.selectElements("i");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].attribute("xml:lang"), "de");
    EXPECT_EQ(items[1].attributes().at("version"), "1.0");
    EXPECT_EQ(items[0].attribute("missing", "fallback"), "fallback");
    // Namespace declarations are attributes too.
    const auto spaced = xml::Element::load(R"(<r xmlns="urn:a" xmlns:p="urn:b" p:x="1"/>)");
    EXPECT_EQ(spaced.attribute("xmlns"), "urn:a");
    EXPECT_EQ(spaced.attribute("xmlns:p"), "urn:b");
    EXPECT_EQ(spaced.attribute("p:x"), "1");
    // Only elements count: attributes, text and the document give nothing.
    EXPECT_EQ(root.selectElementIfExist("i/@version"), nullptr);
    EXPECT_EQ(root.selectElementIfExist("text()"), nullptr);
    EXPECT_EQ(root.selectElementIfExist("/"), nullptr);
    EXPECT_EQ(root.selectElementIfExist(".."), nullptr);
    EXPECT_EQ(root.selectElements("node()").size(), 2u);
    ASSERT_NE(root.selectElementIfExist("i[@xml:lang=\"en\"]"), nullptr);
    EXPECT_EQ(root.selectElementIfExist("i[@xml:lang=\"en\"]")->text(), "t");
}

TEST(XmlElementTest, LocationPaths) {
    const auto root = xml::Element::load("<k><info><m/></info><x/><info><m/><m/></info></k>");
    const auto infos = root.selectElements("info");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].path(), "/k/info");
    EXPECT_EQ(infos[1].path(), "/k/info[2]");
    EXPECT_EQ(infos[1].selectElements("m")[1].path(), "/k/info[2]/m[2]");
    EXPECT_EQ(root.path(), "/k");
}

TEST(XmlElementTest, ErrorTexts) {
    const struct {
        std::function<void()> action;
        std::string tail;
    } cases[] = {
        {[] { xml::Element::load(""); }, ": Invalid argument"},
        {[] { xml::Element::load("<a>", 0); }, ": Invalid argument"},
        {[] { xml::Element::load("<a>\n<b></a>"); }, "xml parse error at line 2, pos "},
        {[] { xml::Element::load("<a/>").selectElement("b"); }, "Nothing matches xpath=[b] executed on /a node"},
        {[] { xml::Element::load("<a/>").selectElementIfExist("b[");},
         "'; selectElementIfExist(b[) failed"},
        {[] { xml::Element::load("<a/>").selectElements("##");}, "'; selectElements(##) failed"},
        // An expression that gives no node set fails rather than selecting nothing.
        {[] { xml::Element::load("<a/>").selectElements("count(b)"); }, "'; selectElements(count(b)) failed"},
        {[] { xml::Element::load("<a/>").selectElementIfExist("1"); }, "'; selectElementIfExist(1) failed"},
    };
    for (const auto& c : cases) {
        const std::string what = errorOf(c.action);
        EXPECT_NE(what.find(c.tail), std::string::npos) << what;
    }
    EXPECT_NE(errorOf([] { xml::Element::load("<a/>").selectElements("##"); }).find("_com_error [0x80004005] '"),
              std::string::npos);
    // Line and position of the fault, and the parser's reason.
    const std::string what = errorOf([] { xml::Element::load("<a>\n  <b>\n</a>"); });
    EXPECT_TRUE(what.find("xml parse error at line 3, pos ") != std::string::npos) << what;
    EXPECT_TRUE(what.find("mismatch") != std::string::npos) << what;
}

TEST(XmlElementTest, AnyDoctypeIsAParseError) {
    const char* docs[] = {
        "<!DOCTYPE a><a/>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
        "<!DOCTYPE a [<!ENTITY l \"lol\"><!ENTITY l2 \"&l;&l;&l;&l;\">]><a>&l2;</a>",
        "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>",
    };
    for (const char* doc : docs) {
        const std::string what = errorOf([&] { xml::Element::load(doc); });
        EXPECT_NE(what.find("xml parse error at line "), std::string::npos) << what;
        EXPECT_NE(what.find("DTD is prohibited"), std::string::npos) << what;
    }
}

TEST(XmlElementTest, Utf16DocumentIsParsedWhole) {
    const std::string text = "<a><b>first</b><c>second</c></a>";
    std::string utf16 = "\xFF\xFE";  // little-endian byte order mark
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    const auto root = xml::Element::load(utf16.data(), utf16.size());
    EXPECT_EQ(root.selectElement("c").text(), "second");
    // Taken up to the first NUL it would not even be a document.
    EXPECT_NE(errorOf([&] { xml::Element::load(utf16.c_str()); }), "(no error)");
}

// Attribute and node counts are bounded before the parser runs: it compares
// every attribute of a tag with every other, which takes minutes for the
// 143,000 attributes that fit in a 1 MB document.
TEST(XmlElementTest, AttributeAndNodeBounds) {
    auto withAttributes = [](std::size_t n) {
        std::string text = "<r>\n  <e";
        for (std::size_t i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=\"x=y\"";
        return text + "/>\n</r>";
    };
    auto withChildren = [](std::size_t n) {
        std::string text = "<r>";
        for (std::size_t i = 0; i < n; ++i) text += "<e/>";
        return text + "</r>";
    };
    auto utf16 = [](const std::string& text) {
        std::string out = "\xFF\xFE";
        for (char c : text) {
            out += c;
            out += '\0';
        }
        return out;
    };
    const struct {
        const char* name;
        std::string document;
        std::string error;  // empty: loads
    } cases[] = {
        {"1000 attributes, '=' inside values not counted", withAttributes(1000), ""},
        {"1001 attributes", withAttributes(1001),
         "xml parse error at line 2, pos 3: Too many attributes on one element (more than 1000)"},
        {"143,000 attributes", withAttributes(143000),
         "xml parse error at line 2, pos 3: Too many attributes on one element (more than 1000)"},
        {"1001 attributes in UTF-16", utf16(withAttributes(1001)),
         "xml parse error at line 2, pos 3: Too many attributes on one element (more than 1000)"},
        {"'=' in comments, CDATA and text is no attribute",
         "<r><!-- " + std::string(5000, '=') + " --><![CDATA[" + std::string(5000, '=') + "]]>" +
             std::string(5000, '=') + "<?pi " + std::string(5000, '=') + "?></r>",
         ""},
        {"100,000 nodes", withChildren(99999), ""},
        {"100,001 nodes", withChildren(100000),
         "xml parse error at line 1, pos 400000: Too many nodes in the document (more than 100000)"},
    };
    for (const auto& c : cases) {
        const std::string what = errorOf([&] { xml::Element::load(c.document.data(), c.document.size()); });
        if (c.error.empty()) {
            EXPECT_EQ(what, "(no error)") << c.name;
        } else {
            EXPECT_TRUE(what.ends_with(c.error)) << c.name << ": " << what;
        }
    }
}

TEST(XmlElementTest, ElementsOutliveTheirRoot) {
    std::unique_ptr<xml::Element> leaf;
    {
        const auto root = xml::Element::load("<a><b>kept</b></a>");
        leaf = root.selectElementIfExist("b");
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->text(), "kept");
}

// --- The installer configuration document.

std::string info(const std::string& lang, const std::string& body, const std::string& version = "1.0") {
    return "  <information version=\"" + version + "\" xml:lang=\"" + lang + "\">\n" + body +
           "  </information>\n";
}

std::string document(const std::string& blocks) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kova-update>\n" + blocks + "</kova-update>\n";
}

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(InstallerConfigXmlTest, ReadsEveryField) {
    const std::string doc = document(info("en",
        "    <msi-url> https://download.kova.com/esd </msi-url>\n"
        "    <online-options>SPWEB=https://sdlc.corvid.com/s A=1</online-options>\n"
        "    <offline-options>B=2</offline-options>\n"
        "    <post-status>https://stats.kova.com/ping</post-status>\n"
        "    <cntry-lookup>https://www.kova.com/country</cntry-lookup>\n"
        "    <sponsor-preference>none</sponsor-preference>\n"
        "    <ignore-nbi>1</ignore-nbi>\n"
        "    <sponsor-info>" + kDigest + "</sponsor-info>\n"));
    const InstallerConfigXml config(doc, "en");
    EXPECT_EQ(config.msiUrl, "https://download.kova.com/esd");
    EXPECT_EQ(config.onlineOptions, "SPWEB=https://sdlc.corvid.com/s A=1");
    EXPECT_EQ(config.offlineOptions, "B=2");
    EXPECT_EQ(config.postStatus, "https://stats.kova.com/ping");
    EXPECT_EQ(config.countryLookup, "https://www.kova.com/country");
    EXPECT_EQ(config.sponsorPreference, "none");
    EXPECT_TRUE(config.ignoreNbi);
    EXPECT_EQ(config.sponsorInfo, kDigest);
}

TEST(InstallerConfigXmlTest, AbsentOptionalFieldsTakeTheirDefaults) {
    const InstallerConfigXml config(document(info("en", "<msi-url>u</msi-url>")), "en");
    EXPECT_EQ(config.msiUrl, "u");
    EXPECT_EQ(config.onlineOptions, "");
    EXPECT_EQ(config.postStatus, "");
    EXPECT_FALSE(config.ignoreNbi);
    EXPECT_EQ(config.sponsorInfo, "");
}

TEST(InstallerConfigXmlTest, BlockSelectionByLanguageAndVersion) {
    const std::string doc = document(info("de", "<msi-url>de-2</msi-url>", "2.0") +
                                     info("de", "<msi-url>de</msi-url>") +
                                     info("en", "<msi-url>en</msi-url>") +
                                     info("zh", "<msi-url>zh</msi-url>") +
                                     info("ja", "<msi-url>ja-2</msi-url>", "2.0"));
    const struct {
        const char* language;
        const char* msiUrl;
    } cases[] = {
        {"de", "de"},       // its own block, not the version 2.0 one before it
        {"ja", "en"},       // only a version 2.0 block: English
        {"fr", "en"},       // no block: English
        {"zh", "zh"},       // an alias names the block
        {"en", "en"},
        {"de\" or \"1\"=\"1", "en"},  // a quote cannot change the query
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstallerConfigXml(doc, c.language).msiUrl, c.msiUrl) << c.language;
    }
    // From a locale: Simplified Chinese by its alias, Japanese falls back.
    EXPECT_EQ(InstallerConfigXml(doc, Locale::fromName("zh_CN")).msiUrl, "zh");
    EXPECT_EQ(InstallerConfigXml(doc, Locale::fromName("de")).msiUrl, "de");
    EXPECT_EQ(InstallerConfigXml(doc, Locale::fromName("ja")).msiUrl, "en");
}

TEST(InstallerConfigXmlTest, IgnoreNbiTable) {
    const struct {
        const char* element;
        bool expected;
    } cases[] = {
        {"<ignore-nbi>1</ignore-nbi>", true},   {"<ignore-nbi>true</ignore-nbi>", true},
        {"<ignore-nbi>00</ignore-nbi>", true},  {"<ignore-nbi>0</ignore-nbi>", false},
        {"<ignore-nbi> 0 </ignore-nbi>", false}, {"", false},
    };
    for (const auto& c : cases) {
        const InstallerConfigXml config(document(info("en", std::string("<msi-url>u</msi-url>") + c.element)), "en");
        EXPECT_EQ(config.ignoreNbi, c.expected) << c.element;
    }
}

TEST(InstallerConfigXmlTest, SponsorInfoMustBeALowerCaseDigest) {
    std::string upper = kDigest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const struct {
        std::string element;
        std::string expected;
    } cases[] = {
        {"<sponsor-info>" + kDigest + "</sponsor-info>", kDigest},
        {"<sponsor-info>\n " + kDigest + " \n</sponsor-info>", kDigest},
        {"<sponsor-info>" + upper + "</sponsor-info>", ""},
        {"<sponsor-info>" + kDigest.substr(1) + "</sponsor-info>", ""},
        {"<sponsor-info></sponsor-info>", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const InstallerConfigXml config(document(info("en", "<msi-url>u</msi-url>" + c.element)), "en");
        EXPECT_EQ(config.sponsorInfo, c.expected) << c.element;
    }
}

TEST(InstallerConfigXmlTest, FailuresTable) {
    const struct {
        std::string doc;
        std::string language;
        std::string tail;
    } cases[] = {
        {"", "en", ": Invalid argument"},
        {"<kova-update>", "en", "xml parse error at line 1, pos "},
        {document(info("de", "<msi-url>u</msi-url>")), "ja", ": info element not found: ja, en"},
        {document(info("en", "<msi-url>u</msi-url>", "2.0")), "en", ": info element not found: en, en"},
        {document(info("en", "<post-status>p</post-status>")), "en",
         ": Nothing matches xpath=[msi-url] executed on /kova-update/information node"},
        {document(info("de", "<msi-url>u</msi-url>") + info("en", "")), "fr",
         ": Nothing matches xpath=[msi-url] executed on /kova-update/information[2] node"},
        {"<!DOCTYPE kova-update>" + document(info("en", "<msi-url>u</msi-url>")), "en", "DTD is prohibited."},
    };
    for (const auto& c : cases) {
        const std::string what = errorOf([&] { InstallerConfigXml(c.doc, c.language); });
        EXPECT_NE(what.find(c.tail), std::string::npos) << what;
    }
}

}  // namespace
