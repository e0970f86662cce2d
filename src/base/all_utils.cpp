#include "base/all_utils.h"

#include "base/logger.h"
#include "base/sysinfo.h"
#include "base/tstrings.h"

namespace AllUtils {

std::string GetUserShellFolder(int csidl) { return SysInfo::SHGetFolderPathAdapter(csidl, false); }

std::string dialogFontFace(std::string_view country, int osLevel) {
    // The country decides first: a Latin face cannot show Korean or Chinese
    // text on any system. The level only picks the face that system carries.
    const bool old = osLevel <= 1;
    if (tstrings::equalsIgnoreCase(country, "Japan")) return "MS UI Gothic";
    if (tstrings::equalsIgnoreCase(country, "Korea")) return old ? "Gulim" : "Malgun Gothic";
    if (tstrings::equalsIgnoreCase(country, "China")) return old ? "SimHei" : "Microsoft YaHei";
    if (tstrings::equalsIgnoreCase(country, "Taiwan")) {
        return old ? "PMingLiU" : "Microsoft JhengHei";
    }
    return old ? "Helio Sans" : "Segoe UI";
}

bool MakeLink4SysLink(std::string_view text, std::string_view url, std::string* markup,
                      std::string_view openTag, std::string_view closeTag) {
    if (markup == nullptr || url.empty()) {
        KDS_ERROR("Wrong params: wnd=" << static_cast<const void*>(markup) << ", url='" << url
                                       << "'");
        return false;
    }
    const auto open = text.find(openTag);
    const auto close = open == std::string_view::npos
                           ? std::string_view::npos
                           : text.find(closeTag, open + openTag.size());
    if (open == std::string_view::npos || close == std::string_view::npos) {
        KDS_ERROR("Cannot find open/close tag(s): " << text);
        return false;
    }
    std::string out(text.substr(0, open));
    out += "<A HREF=\"";
    out += url;
    out += "\">";
    out += text.substr(open + openTag.size(), close - open - openTag.size());
    out += "</A>";
    out += text.substr(close + closeTag.size());
    *markup = std::move(out);
    return true;
}

}  // namespace AllUtils
