#include "world.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "commands.h"
#include "machine/machine.h"
#include "machine/registry_store.h"
#include "machine/replace_file.h"
#include "vendor_site.h"

namespace kmachine {

namespace {

namespace fs = std::filesystem;

constexpr char kKovaSoftKey[] = "SOFTWARE\\KovaSoft";
constexpr char kXmlUrlValue[] = "InstallerXmlURL";
constexpr char kDownloadHost[] = "download.kova.com";
constexpr char kStatsHost[] = "stats.kova.com";
constexpr char kWwwHost[] = "www.kova.com";
constexpr char kSponsorHost[] = "sdlc.corvid.com";

class WorldFailure : public std::runtime_error {
public:
    WorldFailure(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

[[noreturn]] void usageError(const std::string& why) { throw WorldFailure(why, kUsage); }
[[noreturn]] void failed(const std::string& why) { throw WorldFailure(why, kFailed); }

struct WorldOptions {
    fs::path dir;
    int port = 443;
    bool sponsor = false;
};

WorldOptions parseOptions(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "make") usageError("world make DIR [--port N] [--sponsor]");
    WorldOptions o;
    bool portGiven = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--port") {
            if (i + 1 >= args.size()) usageError("--port needs a value");
            if (portGiven) usageError("--port given twice");
            portGiven = true;
            const std::string& text = args[++i];
            const bool digits = !text.empty() && text.size() <= 5 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const int port = digits ? std::stoi(text) : 0;
            if (port < 1 || port > 65535) usageError("not a port (1-65535): " + text);
            o.port = port;
        } else if (a == "--sponsor") {
            if (o.sponsor) usageError("--sponsor given twice");
            o.sponsor = true;
        } else if (a.rfind("--", 0) == 0) {
            usageError("unknown option " + a);
        } else if (o.dir.empty()) {
            o.dir = a;
        } else {
            usageError("world make takes one folder");
        }
    }
    if (o.dir.empty()) usageError("world make DIR [--port N] [--sponsor]");
    return o;
}

// The package's copy (lib/kova/bin -> share/kova/WHAT) when kmachine runs
// from it, else the build's folder.
fs::path installedOr(const char* what, const fs::path& built) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = (self.parent_path() / "../../../share/kova" / what).lexically_normal();
        if (fs::is_directory(installed, ec)) return installed;
    }
    return built;
}

void writeFile(const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) failed("cannot make " + file.parent_path().string() + ": " + ec.message());
    try {
        machine::replaceFile(file, text, 0644);
    } catch (const machine::Error& e) {
        failed(std::string("cannot write ") + file.string() + ": " + e.what());
    }
}

// Lower-case hex SHA-256 of a file, read in chunks.
std::string fileSha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) failed("cannot read " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) failed("SHA-256 unavailable");
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && EVP_DigestUpdate(ctx.get(), chunk.data(), got) != 1) failed("SHA-256 failed");
    }
    if (in.bad()) failed("cannot read " + file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) failed("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

struct Sponsor {
    std::string base;    // the SPWEB address
    std::string digest;  // of the library as served
};

// The document as the vendor publishes it: one block per language, the
// same addresses in each.
std::string configurationDocument(int port, const Sponsor* sponsor) {
    const std::string msiUrl = worldOrigin(kDownloadHost, port) + "/" + kWorldPackagesPath;
    const std::string postStatus = worldOrigin(kStatsHost, port) + "/" + kWorldPingPath;
    const std::string country = worldOrigin(kWwwHost, port) + "/" + kWorldCountryPath;
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kova-update>\n";
    for (const char* language : kWorldLanguages) {
        text += std::string("  <information version=\"1.0\" xml:lang=\"") + language + "\">\n";
        text += "    <msi-url>" + msiUrl + "</msi-url>\n";
        if (sponsor != nullptr) text += "    <online-options>SPWEB=" + sponsor->base + "</online-options>\n";
        text += "    <post-status>" + postStatus + "</post-status>\n";
        text += "    <cntry-lookup>" + country + "</cntry-lookup>\n";
        if (sponsor != nullptr) text += "    <sponsor-info>" + sponsor->digest + "</sponsor-info>\n";
        text += "  </information>\n";
    }
    return text + "</kova-update>\n";
}

// Whole or not at all: a site serving the folder never sends half a package.
void copyPackage(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) failed("no published file " + from.string());
    const fs::path temp = to.string() + "." + std::to_string(::getpid()) + ".new";
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        failed("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
    }
}

// Runs another kmachine command on the same machine; its own report is
// not shown, its failure is.
void runCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& err) {
    std::ostringstream quiet;
    if (run(args, root, quiet, err) != kOk) failed("kmachine " + args[0] + " " + args[1] + " failed");
}

// The configuration address of the machine, in the view the installer
// reads it in.
std::string pointRegistry(const fs::path& root, int port, std::uint32_t view) {
    machine::Machine m(root);
    machine::RegistryStore& reg = m.registry();
    const machine::RegKey hklm = machine::RegKey::root(machine::Hive::LocalMachine);
    if (port == 443) {
        machine::RegKey key;
        if (reg.openKey(hklm, kKovaSoftKey, KEY_ALL_ACCESS | view, &key) != 0) return "absent";
        const long rc = reg.deleteValue(key, kXmlUrlValue);
        if (rc == 2) return "absent";
        if (rc != 0) failed("cannot delete " + std::string(kXmlUrlValue) + ": error " + std::to_string(rc));
        return "deleted";
    }
    const std::string url = worldOrigin(kDownloadHost, port) + "/" + kWorldConfigPath;
    machine::RegKey key;
    if (long rc = reg.createKey(hklm, kKovaSoftKey, KEY_ALL_ACCESS | view, &key); rc != 0) {
        failed("cannot open HKLM\\" + std::string(kKovaSoftKey) + ": error " + std::to_string(rc));
    }
    std::vector<std::uint8_t> data(url.begin(), url.end());
    data.push_back(0);
    if (long rc = reg.setValue(key, kXmlUrlValue, REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
        rc != 0) {
        failed("cannot set " + std::string(kXmlUrlValue) + ": error " + std::to_string(rc));
    }
    return url;
}

int make(const WorldOptions& o, const fs::path& root, std::ostream& out, std::ostream& err) {
    // The view the installer's registry calls use unless told otherwise.
    const std::uint32_t installerView = machine::processIs32Bit() ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    std::error_code ec;
    if (fs::exists(o.dir, ec) && !fs::is_directory(o.dir, ec)) failed(o.dir.string() + " is not a folder");
    const fs::path dir = fs::absolute(o.dir, ec);
    if (ec) failed("cannot use " + o.dir.string() + ": " + ec.message());
    // Checked before anything is written: no world without its packages.
    const fs::path published = installedOr("published", KMACHINE_PUBLISHED_DIR);
    for (const char* name : kWorldPackages) {
        if (!fs::is_regular_file(published / name, ec)) {
            failed("no published package " + (published / name).string() + " (build published_packages)");
        }
    }

    const fs::path sponsorLibrary = installedOr("sponsor", fs::path(KMACHINE_SPONSOR_LIBRARY).parent_path()) /
                                    fs::path(KMACHINE_SPONSOR_LIBRARY).filename();
    if (o.sponsor && !fs::is_regular_file(sponsorLibrary, ec)) {
        failed("no published sponsor library " + sponsorLibrary.string() + " (build kmachine_sponsor_library)");
    }

    // The files first: the document never names one the folder does not
    // hold yet.
    const fs::path packages = dir / kWorldPackagesPath;
    fs::create_directories(packages, ec);
    if (ec) failed("cannot make " + packages.string() + ": " + ec.message());
    for (const char* name : kWorldPackages) copyPackage(published / name, packages / name);
    const fs::path sponsorFile = dir / kWorldSponsorPath / kWorldSponsorLibrary;
    Sponsor sponsor;
    if (o.sponsor) {
        fs::create_directories(sponsorFile.parent_path(), ec);
        if (ec) failed("cannot make " + sponsorFile.parent_path().string() + ": " + ec.message());
        copyPackage(sponsorLibrary, sponsorFile);
        sponsor.base = worldOrigin(kSponsorHost, o.port) + "/" + kWorldSponsorPath;
        sponsor.digest = fileSha256(sponsorFile);
    }
    // The look-up answers with a header; the body is for people.
    writeFile(dir / kWorldCountryPath, std::string(kWorldCountry) + "\n");
    writeFile(dir / vendor::kHeadersFile,
              "# Extra headers the vendor site sends with a file: PATH NAME: VALUE\n/" +
                  std::string(kWorldCountryPath) + " COUNTRY: " + kWorldCountry + "\n");
    const fs::path configFile = dir / kWorldConfigPath;
    writeFile(configFile, configurationDocument(o.port, o.sponsor ? &sponsor : nullptr));
    if (!o.sponsor) {
        // A world made without it offers no sponsor, not an old one.
        fs::remove(sponsorFile, ec);
    }
    out << "configuration: " << configFile.string() << " at " << worldOrigin(kDownloadHost, o.port) << "/"
        << kWorldConfigPath << '\n';
    for (const char* name : kWorldPackages) {
        out << "package: " << (packages / name).string() << " at " << worldOrigin(kDownloadHost, o.port) << "/"
            << kWorldPackagesPath << "/" << name << '\n';
    }


    if (o.sponsor) {
        out << "sponsor library: " << sponsorFile.string() << " at " << sponsor.base << "/" << kWorldSponsorLibrary
            << " (SHA-256 " << sponsor.digest << ")\n";
    }
    out << "country lookup: " << worldOrigin(kWwwHost, o.port) << "/" << kWorldCountryPath << " (COUNTRY: "
        << kWorldCountry << ")\n";
    out << "pings: " << worldOrigin(kStatsHost, o.port) << "/" << kWorldPingPath
        << " (POST, recorded by the vendor site)\n";

    std::vector<std::string> hosts{"hosts", "add", "127.0.0.1"};
    for (const auto& name : vendor::VendorSite::certifiedHostNames()) {
        if (name.find('*') == std::string::npos) hosts.push_back(name);
    }
    runCommand(hosts, root, err);
    out << "hosts: 127.0.0.1";
    for (std::size_t i = 3; i < hosts.size(); ++i) out << ' ' << hosts[i];
    out << '\n';

    runCommand({"trust", "add", vendor::VendorSite::caCertFile().string(), kWorldTrustName}, root, err);
    out << "trust: " << (machine::Machine(root).trustStoreDir() / (std::string(kWorldTrustName) + ".pem")).string()
        << '\n';

    out << "registry: HKLM\\" << kKovaSoftKey << " " << kXmlUrlValue << ": "
        << pointRegistry(root, o.port, installerView) << '\n';
    out << "serve: vendor-site --root " << dir.string() << " --port " << o.port << '\n';
    return kOk;
}

}  // namespace

std::string worldOrigin(const std::string& host, int port) {
    return "https://" + host + (port == 443 ? std::string() : ":" + std::to_string(port));
}

int worldCommand(const std::vector<std::string>& args, const fs::path& root, std::ostream& out,
                 std::ostream& err) {
    try {
        return make(parseOptions(args), root, out, err);
    } catch (const WorldFailure& f) {
        err << "ERROR: " << f.what() << '\n';
        if (f.code() == kUsage) err << "Type \"kmachine help\" for usage.\n";
        return f.code();
    } catch (const std::exception& e) {
        err << "ERROR: " << e.what() << '\n';
        return kFailed;
    }
}

}  // namespace kmachine
