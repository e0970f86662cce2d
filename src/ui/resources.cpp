#include "ui/resources.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/resource_table.h"

namespace ui {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

struct Overlay {
    std::string data;
    bool stalled = false;
};

// Overlay entries are kept by shared pointer so a reader keeps its bytes
// even if a test replaces the entry meanwhile.
std::mutex gOverlayMutex;
std::map<std::string, std::shared_ptr<const Overlay>> gOverlays;
std::vector<std::shared_ptr<const Overlay>> gRetired;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Resource> Resources::find(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    const std::string key = upper(name);
    {
        std::lock_guard<std::mutex> lock(gOverlayMutex);
        auto it = gOverlays.find(key);
        if (it != gOverlays.end()) {
            return Resource{it->second->data, mimeTypeFor(name), it->second->stalled};
        }
    }
    const res::Entry* begin = res::kEntries;
    const res::Entry* end = res::kEntries + res::kEntryCount;
    auto it = std::find_if(begin, end, [&](const res::Entry& e) { return key == e.name; });
    if (it == end) {
        return std::nullopt;
    }
    return Resource{std::string_view(reinterpret_cast<const char*>(it->data), it->size),
                    mimeTypeFor(name), false};
}

std::string Resources::nameFromUri(std::string_view uri) {
    constexpr std::string_view kScheme = "res:";
    if (uri.size() < kScheme.size() || upper(uri.substr(0, kScheme.size())) != "RES:") {
        return {};
    }
    uri.remove_prefix(kScheme.size());
    const auto cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) {
        uri = uri.substr(0, cut);
    }
    const auto slash = uri.find_last_of('/');
    if (slash != std::string_view::npos) {
        uri.remove_prefix(slash + 1);
    }
    std::string name;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            const int hi = hexValue(uri[i + 1]);
            const int lo = hexValue(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                name.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        name.push_back(uri[i]);
    }
    // A decoded name never reaches outside the flat table.
    if (name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
        return {};
    }
    return name;
}

std::string Resources::mimeTypeFor(std::string_view name) {
    const auto dot = name.find_last_of('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : upper(name.substr(dot + 1));
    static const std::map<std::string, std::string> kTypes = {
        {"HTML", "text/html"},  {"HTM", "text/html"},      {"JS", "text/javascript"},
        {"CSS", "text/css"},    {"WXL", "text/xml"},       {"XML", "text/xml"},
        {"PNG", "image/png"},   {"GIF", "image/gif"},      {"SVG", "image/svg+xml"},
        {"JPG", "image/jpeg"},  {"JPEG", "image/jpeg"},    {"ICO", "image/x-icon"},
    };
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void Resources::addOverlay(std::string name, std::string data) {
    std::lock_guard<std::mutex> lock(gOverlayMutex);
    auto& slot = gOverlays[upper(name)];
    if (slot) {
        gRetired.push_back(slot);
    }
    slot = std::make_shared<const Overlay>(Overlay{std::move(data), false});
}

void Resources::addStalledOverlay(std::string name) {
    std::lock_guard<std::mutex> lock(gOverlayMutex);
    auto& slot = gOverlays[upper(name)];
    if (slot) {
        gRetired.push_back(slot);
    }
    slot = std::make_shared<const Overlay>(Overlay{{}, true});
}

void Resources::clearOverlays() {
    std::lock_guard<std::mutex> lock(gOverlayMutex);
    for (auto& [key, value] : gOverlays) {
        gRetired.push_back(value);
    }
    gOverlays.clear();
}

}  // namespace ui
