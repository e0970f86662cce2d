#pragma once
// The registry's text form, as regedit and reg.exe read and write it: a
// "Windows Registry Editor Version 5.00" file in UTF-16LE with a byte-order
// mark and CRLF line ends (or the same text in UTF-8), or a "REGEDIT4" file
// in the ANSI code page. Values keep their exact bytes through an export and
// an import. Lines that cannot be read are skipped with a warning, as reg.exe
// skips them; a file that is not a registry file, or a registry that cannot
// be written, stops the import.

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/registry_store.h"

namespace kmachine {

// Thrown for a file or key the text form cannot carry, or a registry
// failure while applying one.
class RegTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value as it appears after `"name"=` ("text" in quotes, dword:...,
// hex(N):...; string types in hex are UTF-16LE). Lines longer than 80
// characters continue after "\".
std::string formatValueData(const machine::RegValue& value, std::size_t nameWidth);
std::string quote(const std::string& text);

// Writes the key and its subtree as UTF-8 text with LF line ends. Returns
// the number of keys written.
std::size_t exportKey(machine::RegistryStore& store, const machine::RegKey& key, std::ostream& out);

// The text of exportKey as regedit writes a file: UTF-16LE, byte-order mark,
// CRLF.
std::string regeditFile(const std::string& text);

// Applies a file (UTF-16LE with a byte-order mark, UTF-8, or ANSI): [KEY]
// creates, [-KEY] deletes a tree, "name"=- deletes a value. `view` is added
// to every key access. Returns the number of values written; each skipped
// line adds "line N: why" to `warnings`. Throws RegTextError for a file that
// is not a registry file and for registry failures other than a name or
// value the registry refuses.
std::size_t importText(machine::RegistryStore& store, std::istream& in, std::uint32_t view,
                       std::vector<std::string>* warnings = nullptr);

// "HKLM\SOFTWARE\X" or "HKEY_LOCAL_MACHINE\SOFTWARE\X" to hive and path.
bool parseKeyName(const std::string& text, machine::Hive* hive, std::string* path);

}  // namespace kmachine
