#pragma once
// `kmachine world make DIR [--port N] [--sponsor]`: the vendor's site as a
// folder the vendor site serves (the configuration document in every
// language of the installer, the published packages, the country look-up,
// the ping address and, when asked, the sponsor library with its SPWEB
// address and digest), and a machine that reaches it: the site's host names
// in its hosts file, the site's test CA in its trust store, and, on a port
// other than 443, the machine's configuration address pointed at that
// port. The installer's built-in addresses stay the product's own; nothing
// here writes a loopback address into a document.
// It refuses a port outside 1-65535, a DIR that is not a folder, and a
// build whose published packages are missing (it never leaves a world
// without its packages).

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kmachine {

// Paths of the world inside DIR, and what the installer asks for.
inline constexpr char kWorldConfigPath[] = "update/1.8.0/1.8.0_60-b27.xml";
inline constexpr char kWorldPackagesPath[] = "esd/krt/1.8.0_60-b27";
inline constexpr char kWorldPingPath[] = "b/ss/kovainstall";
inline constexpr char kWorldCountryPath[] = "country";
inline constexpr char kWorldCountry[] = "US";
// The languages the installer chooses configuration blocks by.
inline constexpr const char* kWorldLanguages[] = {"en", "de", "es", "fr", "it", "ja",
                                                  "ko", "pt_BR", "sv", "zh", "zh_TW"};
inline constexpr const char* kWorldPackages[] = {"krt1.8.0_60full.msi", "krt1.8.0_60patch.msi",
                                                 "krt1.8.0_60full64.msi", "au.msi"};
inline constexpr char kWorldSponsorPath[] = "esd/sp/1.8.0_60-b27";
inline constexpr char kWorldSponsorLibrary[] = "kova_sp.dll";
inline constexpr char kWorldTrustName[] = "kova-vendor-test-ca";

// "https://HOST" or "https://HOST:PORT" when `port` is not 443.
std::string worldOrigin(const std::string& host, int port);

// Runs `world ...` (args[0] is "world") on the machine at `root`; the
// exit codes of commands.h.
int worldCommand(const std::vector<std::string>& args, const std::filesystem::path& root,
                 std::ostream& out, std::ostream& err);

}  // namespace kmachine
