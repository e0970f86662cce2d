#pragma once
// The registry's text form: a ".reg"-like file ("Windows Registry Editor
// Version 5.00") whose values keep their exact bytes, so that an export
// imported into another machine exports the same text.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "machine/registry_store.h"

namespace kmachine {

// Thrown for a file or key the text form cannot carry, with the line.
class RegTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value as it appears after `"name"=` ("text" in quotes, dword:...,
// hex(N):...). Lines longer than 80 characters continue after "\".
std::string formatValueData(const machine::RegValue& value, std::size_t nameWidth);
std::string quote(const std::string& text);

// Writes the key and its subtree. Returns the number of keys written.
std::size_t exportKey(machine::RegistryStore& store, const machine::RegKey& key, std::ostream& out);

// Applies a file: [KEY] creates, [-KEY] deletes a tree, "name"=- deletes a
// value. `view` is added to every key access. Returns the number of values
// written. Throws RegTextError naming the line for malformed text.
std::size_t importText(machine::RegistryStore& store, std::istream& in, std::uint32_t view);

// "HKLM\SOFTWARE\X" or "HKEY_LOCAL_MACHINE\SOFTWARE\X" to hive and path.
bool parseKeyName(const std::string& text, machine::Hive* hive, std::string* path);

}  // namespace kmachine
