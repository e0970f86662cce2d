#pragma once
// Lookup of the user-interface resources served by the res scheme. Names
// are matched without regard to case; tests may lay extra entries over the
// compiled ones.

#include <optional>
#include <string>
#include <string_view>

namespace ui {

struct Resource {
    std::string_view data;
    std::string mimeType;
    bool stalled = false;  // test entries that never finish loading
};

class Resources {
public:
    // The entry named `name` (a bare file name), or nothing.
    static std::optional<Resource> find(std::string_view name);

    // The resource name a res URI asks for: the last path segment, with its
    // escapes decoded and any query or fragment dropped. Empty when the URI
    // is not of the res scheme or names nothing.
    static std::string nameFromUri(std::string_view uri);

    static std::string mimeTypeFor(std::string_view name);

    // Test hooks: an overlay entry hides a compiled one of the same name.
    static void addOverlay(std::string name, std::string data);
    static void addStalledOverlay(std::string name);
    static void clearOverlays();
};

}  // namespace ui
