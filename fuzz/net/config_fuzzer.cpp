// The configuration document parser and the XML layer under arbitrary bytes:
// no crash, no leak, no hang, only std::exception for bad input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logger.h"
#include "net/installer_config_xml.h"
#include "net/xml_element.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::instance().setPath("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const InstallerConfigXml config(text, "de");
        (void)config;
    } catch (const std::exception&) {
    }
    try {
        const auto root = xml::Element::load(text.data(), text.size());
        for (const auto& element : root.selectElements("//*")) {
            (void)element.text();
            (void)element.path();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
