#include "removal/baselines_document.h"

namespace kscrub {
namespace {

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string writeBaselinesDocument(const std::vector<BaselineFamily>& families) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<krtVersions>\n";
    for (const BaselineFamily& f : families) {
        out += "  <family id=\"" + escape(f.id) + "\"" + (f.isDefault ? " default=\"true\"" : "") + ">\n";
        out += "    <baselineVersion>" + escape(f.baseline) + "</baselineVersion>\n";
        out += "    <latestVersion>" + escape(f.latest) + "</latestVersion>\n";
        if (!f.ranges.empty()) {
            out += "    <ranges>\n";
            for (const auto& [min, max] : f.ranges) {
                out += "      <range><minVersion>" + escape(min) + "</minVersion><maxVersion>" + escape(max) +
                       "</maxVersion></range>\n";
            }
            out += "    </ranges>\n";
        }
        out += "  </family>\n";
    }
    return out + "</krtVersions>\n";
}

}  // namespace kscrub
