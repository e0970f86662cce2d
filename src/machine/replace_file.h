#pragma once
// Replacing a host file whole, for tools and machine code that rewrite one
// (exports, the hosts file, trust roots). The new content goes to a fresh
// temporary file created exclusively beside the target (never an existing
// file, never through a link), is synced, then renamed over the target, so a
// planted link is replaced rather than written through and a failure leaves
// the old file as it was.

#include <filesystem>
#include <string_view>

namespace machine {

// Throws Error (5 access denied, 3 no such folder, 29 write failure).
void replaceFile(const std::filesystem::path& target, std::string_view content, unsigned mode);

}  // namespace machine
