#pragma once
// The table of user-interface resources compiled into the program; the
// generated source in resources/ defines it.

#include <cstddef>

namespace ui::res {

struct Entry {
    const char* name;  // upper case
    const unsigned char* data;
    std::size_t size;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace ui::res
