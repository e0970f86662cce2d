#pragma once
// Small helpers of the user interface that depend on the machine.

#include <string>
#include <string_view>

namespace AllUtils {

// A shell folder of the current user (CSIDL_* of base/sysinfo.h).
std::string GetUserShellFolder(int csidl);

// The dialog font for the user's country (English country name):
// "MS UI Gothic" for Japan; "Malgun Gothic" for Korea; "Microsoft YaHei"
// for China; "Microsoft JhengHei" for Taiwan; on systems older than Vista
// "Helio Sans"; otherwise "Segoe UI".
std::string dialogFontFace(std::string_view country, int osLevel);

// SysLink markup for a text whose link part sits between `openTag` and
// `closeTag`: the tags become <A HREF="url"> and </A>. Returns false (and
// logs "Cannot find open/close tag(s): " and the text) when a tag is
// missing, and for an empty URL ("Wrong params: ...").
bool MakeLink4SysLink(std::string_view text, std::string_view url, std::string* markup,
                      std::string_view openTag = "<l>", std::string_view closeTag = "</l>");

}  // namespace AllUtils
