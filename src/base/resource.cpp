#include "base/resource.h"

#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/tstrings.h"

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Resource::Data> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void Resource::add(std::string_view name, std::string_view type, const void* data,
                   std::size_t size) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries[{tstrings::toUpper(name), tstrings::toUpper(type)}] = Data{data, size};
}

bool Resource::exists(std::string_view name, std::string_view type) noexcept {
    try {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        return r.entries.count({tstrings::toUpper(name), tstrings::toUpper(type)}) != 0;
    } catch (...) {
        return false;
    }
}

Resource::Data Resource::getPtr(std::string_view name, std::string_view type) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find({tstrings::toUpper(name), tstrings::toUpper(type)});
    if (it == r.entries.end()) {
        // ERROR_RESOURCE_NAME_NOT_FOUND
        KDS_THROW(SysError,
                  SysError("cannot find resource (name='" + std::string(name) + "', type='" +
                               std::string(type) + "')",
                           1814, "System error", reinterpret_cast<const void*>(&Resource::getPtr)));
    }
    return it->second;
}
