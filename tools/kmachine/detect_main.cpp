// kmachine-detect: what the installer's product detection finds on the
// machine named by KOVA_MACHINE, one line per product. `kmachine detect`
// runs it: the detection needs the installer's own libraries, which open
// the machine when they load, and kmachine itself must not.
#include <iostream>
#include <string>

#include "products/kova_environment.h"

int main(int argc, char**) {
    if (argc > 2) {
        std::cerr << "usage: kmachine detect\n";
        return 2;
    }
    try {
        const std::vector<InstalledKova> found = KovaEnvironment::detect(
            kova_filter::Runtimes | kova_filter::DevKits | kova_filter::GfxToolkits |
            kova_filter::Bits32 | kova_filter::Bits64);
        for (const InstalledKova& k : found) {
            const char* mode = k.mode == kModeStatic     ? "static"
                               : k.mode == kModeOrdinary ? "-"
                                                         : "";
            std::cout << installedKovaTypeName(k.type) << '\t' << k.bits << "-bit" << '\t'
                      << k.version.toString() << '\t' << (*mode != '\0' ? mode : "-") << '\t'
                      << k.productCode.toString() << '\t' << (k.home.empty() ? "-" : k.home)
                      << '\n';
        }
        if (found.empty()) {
            std::cerr << "No Kova products found\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kmachine detect: " << e.what() << '\n';
        return 1;
    }
}
