#pragma once
#include <string>

// Appends `text` with a single write while holding the file exclusively
// against other writers. Returns false when another writer holds it or the
// file cannot be opened; refuses anything but a regular file and never
// follows a symbolic link. New files are readable and writable by the owner.
bool appendRecordExclusive(const std::string& hostPath, const std::string& text) noexcept;
