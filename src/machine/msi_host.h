#pragma once
// The host side of an install: cabinets unpacked with libgcab into a
// staging folder, and programs run without a shell. Internal to the machine
// layer.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace machine::msi {

// A name a package may give a file or folder: no separators, no "..", no
// drive letter or other character Windows refuses in a name.
bool safeName(const std::string& name);

// Unpacks every entry of the cabinet file into `staging` under names of its
// own and maps each entry name to its staged file. False (with `error`) for
// a damaged cabinet or an entry name that is not a safe name.
bool extractCabinet(const std::filesystem::path& cabinet, const std::filesystem::path& staging,
                    std::map<std::string, std::filesystem::path>& files, std::string& error);

// Runs `program` with `args` (args[0] is the program's own name), stdin from
// /dev/null, no other inherited descriptors, KOVA_MACHINE set to the
// machine's root; waits for it. The exit code, or -1 when it could not be
// started or was killed.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& workDir, const std::filesystem::path& machineRoot,
               std::string& error);

}  // namespace machine::msi
