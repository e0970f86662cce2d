#pragma once
// Small helpers of the user interface that depend on the machine.

#include <string>
#include <string_view>

namespace AllUtils {

// A shell folder of the current user (CSIDL_* of base/sysinfo.h).
std::string GetUserShellFolder(int csidl);

// The dialog font for the user's country (English country name), chosen by
// the country before the OS level: "MS UI Gothic" for Japan; for Korea,
// China and Taiwan the system's face of that script ("Malgun Gothic",
// "Microsoft YaHei", "Microsoft JhengHei"; on systems older than Vista
// "Gulim", "SimHei", "PMingLiU"); otherwise "Segoe UI", or "Helio Sans" on
// systems older than Vista.
std::string dialogFontFace(std::string_view country, int osLevel);

// SysLink markup for a text whose link part sits between `openTag` and
// `closeTag`: the tags become <A HREF="url"> and </A>. Returns false (and
// logs "Cannot find open/close tag(s): " and the text) when a tag is
// missing, and for an empty URL ("Wrong params: ...").
bool MakeLink4SysLink(std::string_view text, std::string_view url, std::string* markup,
                      std::string_view openTag = "<l>", std::string_view closeTag = "</l>");

}  // namespace AllUtils
