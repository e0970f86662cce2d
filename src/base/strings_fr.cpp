#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {3500, "Kova Setup"},
};

}  // namespace

const Table kFrench = {"fr", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
