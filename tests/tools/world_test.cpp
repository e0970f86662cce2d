// `kmachine world make`: the folder the vendor site serves and the machine
// pointed at it, checked the way the installer reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/locale.h"
#include "base/registry.h"
#include "commands.h"
#include "driver/digest_settings.h"
#include "machine/machine.h"
#include "machine/replace_file.h"
#include "net/hash_sha256.h"
#include "net/hosts_file.h"
#include "net/http_connection.h"
#include "net/installer_config_xml.h"
#include "net/installer_downloader.h"
#include "partners/library_signature.h"
#include "partners/sponsor_lib_loader.h"
#include "net/xml_element.h"
#include "vendor_site.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;

constexpr char kHostsFile[] = "C:\\Windows\\System32\\drivers\\etc\\hosts";

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "kova-world-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Result {
    int code;
    std::string out, err;
};

fs::path machineRoot() { return machine::Machine::current().root(); }

Result world(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = kmachine::worldCommand(args, machineRoot(), out, err);
    return {code, out.str(), err.str()};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256(const std::string& bytes) {
    HashSHA256 hash;
    hash.appendData(bytes);
    return hash.getValue();
}

// As the installer reads it: the default view of its own process.
std::string xmlUrlValue() {
    try {
        const Registry key = Registry::open(Registry::localMachine(), "SOFTWARE\\KovaSoft");
        return key.getString("InstallerXmlURL", "(absent)");
    } catch (const std::exception&) {
        return "(absent)";
    }
}

// Every language the installer has, as it names them for the document.
std::vector<std::string> installerLanguages() {
    std::vector<std::string> names;
    for (unsigned id : {0x0409u, 0x0407u, 0x0C0Au, 0x040Cu, 0x0410u, 0x0411u, 0x0412u, 0x0416u, 0x041Du,
                        0x0404u, 0x0804u}) {
        names.push_back(Locale::fromLangId(id).aliasOrName());
    }
    return names;
}

const char* const kPublished[][2] = {
    {"krt1.8.0_60full.msi", digests::kFull},
    {"krt1.8.0_60patch.msi", digests::kPatch},
    {"au.msi", digests::kAutoUpdate},
};

TEST(WorldTest, EveryLanguageBlockGivesTheSiteAddressesAndThePackagesAreThePublishedOnes) {
    TempDir dir;
    const Result r = world({"world", "make", dir.path().string(), "--port", "8443"});
    ASSERT_EQ(r.code, kmachine::kOk) << r.err;
    const std::string doc = slurp(dir.path() / "update/1.8.0/1.8.0_60-b27.xml");
    const xml::Element root = xml::Element::load(doc.c_str());
    EXPECT_EQ(root.selectElements("information").size(), 11u);
    for (const std::string& language : installerLanguages()) {
        SCOPED_TRACE(language);
        // Its own block, not the English one it would fall back to.
        EXPECT_NE(root.selectElementIfExist("/kova-update/information[@version=\"1.0\" and @xml:lang=\"" +
                                            language + "\"]"),
                  nullptr);
        const InstallerConfigXml config(doc, language);
        EXPECT_EQ(config.msiUrl, "https://download.kova.com:8443/esd/krt/1.8.0_60-b27");
        EXPECT_EQ(config.postStatus, "https://stats.kova.com:8443/b/ss/kovainstall");
        EXPECT_EQ(config.countryLookup, "https://www.kova.com:8443/country");
        EXPECT_EQ(config.onlineOptions, "");
        EXPECT_EQ(config.sponsorInfo, "");
        EXPECT_FALSE(config.ignoreNbi);
    }
    // The digests the installer is built with.
    for (const auto& [name, digest] : kPublished) {
        EXPECT_EQ(sha256(slurp(dir.path() / "esd/krt/1.8.0_60-b27" / name)), digest) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "esd/krt/1.8.0_60-b27/krt1.8.0_60full64.msi"));
    EXPECT_NE(r.out.find("https://download.kova.com:8443/update/1.8.0/1.8.0_60-b27.xml"), std::string::npos);
}

TEST(WorldTest, WithoutAPortTheAddressesAreThePlainHttpsOnes) {
    TempDir dir;
    const Result r = world({"world", "make", dir.path().string()});
    ASSERT_EQ(r.code, kmachine::kOk) << r.err;
    const InstallerConfigXml config(slurp(dir.path() / "update/1.8.0/1.8.0_60-b27.xml"), "de");
    EXPECT_EQ(config.msiUrl, "https://download.kova.com/esd/krt/1.8.0_60-b27");
    EXPECT_EQ(config.countryLookup, "https://www.kova.com/country");
}

TEST(WorldTest, HostsAndTrustEntriesAreThereOnceAfterTwoRuns) {
    auto& m = machine::Machine::current();
    machine::replaceFile(m.hostPath(kHostsFile), "# mine\r\n127.0.0.1 localhost\r\n10.0.0.7 other.example\r\n",
                         0644);
    TempDir dir;
    ASSERT_EQ(world({"world", "make", dir.path().string(), "--port", "8443"}).code, kmachine::kOk);
    const Result second = world({"world", "make", dir.path().string()});
    ASSERT_EQ(second.code, kmachine::kOk) << second.err;

    const auto entries = net::machineHosts();
    const auto count = [&](const std::string& name) {
        return std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    };
    std::size_t named = 0;
    for (const auto& name : vendor::VendorSite::certifiedHostNames()) {
        if (name.find('*') != std::string::npos) {
            EXPECT_EQ(count(name), 0) << name;
            continue;
        }
        ++named;
        EXPECT_EQ(count(name), 1) << name;
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(it->address, "127.0.0.1");
    }
    EXPECT_GE(named, 5u);
    EXPECT_EQ(count("other.example"), 1);
    EXPECT_EQ(count("localhost"), 1);

    const std::string ca = slurp(vendor::VendorSite::caCertFile());
    std::vector<std::string> holding;
    for (const auto& f : fs::directory_iterator(m.trustStoreDir())) {
        if (slurp(f.path()) == ca) holding.push_back(f.path().filename().string());
    }
    EXPECT_EQ(holding, std::vector<std::string>{"kova-vendor-test-ca.pem"});
}

TEST(WorldTest, ConfigurationAddressIsSetWithAPortAndRemovedWithout) {
    TempDir dir;
    ASSERT_EQ(world({"world", "make", dir.path().string(), "--port", "8443"}).code, kmachine::kOk);
    EXPECT_EQ(xmlUrlValue(), "https://download.kova.com:8443/update/1.8.0/1.8.0_60-b27.xml");
    ASSERT_EQ(world({"world", "make", dir.path().string(), "--port", "9443"}).code, kmachine::kOk);
    EXPECT_EQ(xmlUrlValue(), "https://download.kova.com:9443/update/1.8.0/1.8.0_60-b27.xml");
    const Result plain = world({"world", "make", dir.path().string(), "--port", "443"});
    ASSERT_EQ(plain.code, kmachine::kOk) << plain.err;
    EXPECT_EQ(xmlUrlValue(), "(absent)");
    EXPECT_NE(plain.out.find("InstallerXmlURL: deleted"), std::string::npos) << plain.out;
    const Result again = world({"world", "make", dir.path().string()});
    ASSERT_EQ(again.code, kmachine::kOk) << again.err;
    EXPECT_EQ(xmlUrlValue(), "(absent)");
}

TEST(WorldTest, TheSiteServesTheWorldOverTlsByTheVendorsHostNames) {
    TempDir dir;
    vendor::VendorSite::Options options;
    options.root = dir.path();
    vendor::VendorSite site(options);
    site.start();
    const std::string port = std::to_string(site.port());
    const Result made = world({"world", "make", dir.path().string(), "--port", port});
    ASSERT_EQ(made.code, kmachine::kOk) << made.err;

    // As the installer would: the machine's configuration address, then
    // the addresses the document gives.
    HttpConnection::Request request;
    request.url = xmlUrlValue();
    ASSERT_EQ(request.url, "https://download.kova.com:" + port + "/update/1.8.0/1.8.0_60-b27.xml");
    const std::string doc = HttpConnection::connect(request, true).saveToBuffer();
    EXPECT_EQ(doc, slurp(dir.path() / "update/1.8.0/1.8.0_60-b27.xml"));
    const InstallerConfigXml config(doc, "ja");

    request.url = config.msiUrl + "/krt1.8.0_60full.msi";
    EXPECT_EQ(sha256(HttpConnection::connect(request, true).saveToBuffer()), digests::kFull);

    request.url = config.countryLookup;
    request.method = HttpConnection::HEAD;
    EXPECT_EQ(HttpConnection::connect(request, true).getCustomHeaderText("COUNTRY"), "US");

    request.url = config.postStatus;
    request.method = HttpConnection::POST;
    request.body = "<ping/>";
    EXPECT_EQ(HttpConnection::connect(request, false).status(), 200);

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"download.kova.com", "/update/1.8.0/1.8.0_60-b27.xml"},
        {"download.kova.com", "/esd/krt/1.8.0_60-b27/krt1.8.0_60full.msi"},
        {"www.kova.com", "/country"},
        {"stats.kova.com", "/b/ss/kovainstall"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].header("Host"), expected[i].first + ":" + port);
        EXPECT_EQ(requests[i].path, expected[i].second);
    }
    EXPECT_EQ(requests[3].body, "<ping/>");
}

TEST(WorldTest, WithTheSponsorTheLibraryIsServedSignedAndCompressedAtItsAddressWithItsDigest) {
    TempDir dir;
    const Result r = world({"world", "make", dir.path().string(), "--sponsor", "--port", "8443"});
    ASSERT_EQ(r.code, kmachine::kOk) << r.err;
    const fs::path library = dir.path() / "esd/sp/1.8.0_60-b27/kova_sp.dll";
    const InstallerConfigXml config(slurp(dir.path() / "update/1.8.0/1.8.0_60-b27.xml"), "fr");
    EXPECT_EQ(config.onlineOptions, "SPWEB=https://sdlc.corvid.com:8443/esd/sp/1.8.0_60-b27");
    // The digest of the file as downloaded, before it is unpacked.
    EXPECT_EQ(config.sponsorInfo, sha256(slurp(library)));
    FileRequest request;
    request.name = "kova_sp.dll";
    EXPECT_EQ(sponsorResolver(request, config), "https://sdlc.corvid.com:8443/esd/sp/1.8.0_60-b27/kova_sp.dll");

    // Unpacked as the installer unpacks it, its signature chains to the
    // machine's trust store.
    const fs::path unpacked = dir.path() / "kova_sp.unpacked";
    const std::string command = "xz --format=lzma -dc '" + library.string() + "' > '" + unpacked.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = slurp(unpacked);
    ASSERT_GT(bytes.size(), partners::kSignatureTrailerSize);
    std::string detail;
    EXPECT_EQ(partners::verifyAppendedSignature(
                  {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, &detail),
              partners::kSignatureValid)
        << detail;
    partners::SponsorLibLoader loader;
    EXPECT_TRUE(loader.init(unpacked.string(), sha256(bytes)));

    // Made again without it: no sponsor offered, no library left.
    ASSERT_EQ(world({"world", "make", dir.path().string(), "--port", "8443"}).code, kmachine::kOk);
    const InstallerConfigXml plain(slurp(dir.path() / "update/1.8.0/1.8.0_60-b27.xml"), "fr");
    EXPECT_EQ(plain.onlineOptions, "");
    EXPECT_EQ(plain.sponsorInfo, "");
    EXPECT_FALSE(fs::exists(library));
}

TEST(WorldTest, BadCommandLinesWriteNothing) {
    TempDir dir;
    const std::string d = (dir.path() / "w").string();
    const std::vector<std::vector<std::string>> cases = {
        {"world"},
        {"world", "make"},
        {"world", "remove", d},
        {"world", "make", d, "--port"},
        {"world", "make", d, "--port", "0"},
        {"world", "make", d, "--port", "65536"},
        {"world", "make", d, "--port", "-1"},
        {"world", "make", d, "--port", "84x3"},
        {"world", "make", d, "--port", "8443", "--port", "8443"},
        {"world", "make", d, "other"},
        {"world", "make", d, "--unknown"},
        {"world", "make", d, "--sponsor", "--sponsor"},
    };
    for (const auto& args : cases) {
        const Result r = world(args);
        EXPECT_EQ(r.code, kmachine::kUsage) << args.size() << ": " << r.out;
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos);
        EXPECT_FALSE(fs::exists(d));
    }
    std::ofstream(dir.path() / "file") << "x";
    const Result onFile = world({"world", "make", (dir.path() / "file").string()});
    EXPECT_EQ(onFile.code, kmachine::kFailed);
    EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

TEST(VendorSiteHeadersTest, OnlyWellFormedLinesForThePathAreSent) {
    TempDir dir;
    machine::replaceFile(dir.path() / ".headers",
                         "# comment /a X-Comment: no\r\n"
                         "/a COUNTRY: US\r\n"
                         "/a X-Second:   two words\n"
                         "/ab X-Other: not for /a\n"
                         "/a Bad Name: spaces\n"
                         "/a X-Control: one\x01two\n"
                         "/a no colon here\n"
                         "/a\n"
                         "\n"
                         "/b COUNTRY: DE\n",
                         0644);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(vendor::extraHeaders(dir.path(), "/a"), (Headers{{"COUNTRY", "US"}, {"X-Second", "two words"}}));
    EXPECT_EQ(vendor::extraHeaders(dir.path(), "/b"), (Headers{{"COUNTRY", "DE"}}));
    EXPECT_EQ(vendor::extraHeaders(dir.path(), "/c"), Headers{});
    EXPECT_EQ(vendor::extraHeaders(dir.path() / "missing", "/a"), Headers{});
}

}  // namespace
