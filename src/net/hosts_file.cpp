#include "net/hosts_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <filesystem>

#include <curl/curl.h>

#include "base/logger.h"
#include "machine/machine.h"

namespace net {

namespace {

// Dotted quad with no leading zeros: the resolver reads 010 as octal or
// not at all, and one address it cannot read fails every request.
bool isIpv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j == i || j - i > 3 || (j - i > 1 && s[i] == '0')) return false;
        if (std::stoi(std::string(s.substr(i, j - i))) > 255) return false;
        ++parts;
        if (j == s.size()) break;
        if (s[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

// Checked by the same library that will use it.
bool isIpv6(std::string_view s) {
    if (s.size() < 2 || s.size() > 45 || std::count(s.begin(), s.end(), ':') < 2) return false;
    if (!std::all_of(s.begin(), s.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
        return false;
    }
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    const std::string url = "http://[" + std::string(s) + "]/";
    const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}

bool isHostName(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

std::vector<HostEntry> parseHosts(std::string_view text) {
    std::vector<HostEntry> out;
    std::size_t pos = 0;
    while (pos < text.size() && out.size() < kMaxHostEntries) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        if (fields.size() < 2 || !(isIpv4(fields[0]) || isIpv6(fields[0]))) continue;
        for (std::size_t k = 1; k < fields.size() && out.size() < kMaxHostEntries; ++k) {
            if (!isHostName(fields[k])) continue;
            std::string name(fields[k]);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const bool known = std::any_of(out.begin(), out.end(),
                                           [&](const HostEntry& e) { return e.name == name; });
            if (!known) out.push_back({std::move(name), std::string(fields[0])});
        }
    }
    return out;
}

std::vector<HostEntry> machineHosts() {
    try {
        const auto path =
            machine::Machine::current().hostPath("C:\\Windows\\System32\\drivers\\etc\\hosts");
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) return {};
        if (size > kMaxHostsFileSize) {
            KDS_WARNING("hosts file ignored: larger than " << kMaxHostsFileSize << " bytes");
            return {};
        }
        std::ifstream in(path, std::ios::binary);
        std::string text(static_cast<std::size_t>(size), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        return parseHosts(text);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return {};
    }
}

}  // namespace net
