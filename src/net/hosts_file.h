#pragma once
// The machine's hosts file in the standard format: "address name [alias...]"
// with '#' comments. The first line naming a host wins.

#include <string>
#include <string_view>
#include <vector>

namespace net {

struct HostEntry {
    std::string name;     // lower case
    std::string address;  // IPv4 dotted quad or IPv6 text
};

// Parses at most kMaxHostEntries names; malformed lines are skipped.
std::vector<HostEntry> parseHosts(std::string_view text);
inline constexpr std::size_t kMaxHostEntries = 1024;
inline constexpr std::size_t kMaxHostsFileSize = 1048576;

// Reads C:\Windows\System32\drivers\etc\hosts of the current machine;
// nothing when it is missing or too large.
std::vector<HostEntry> machineHosts();

}  // namespace net
