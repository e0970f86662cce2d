#include "base/string_table.h"
#include "ui/pages.h"

namespace ui {

StringSource programStrings() {
    return [](unsigned id) { return StringResource::string(id); };
}

}  // namespace ui
