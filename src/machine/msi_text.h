#pragma once
// The text rules of the installer service: property assignments of a
// command line, conditions of the sequence tables, formatted text
// ("[PROPERTY]"), and the splitting of a program's command line into an
// argument vector. Internal to the machine layer.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace machine::msi {

using Properties = std::map<std::string, std::string>;

// NAME=value NAME="quoted ""value""" ...; blanks and tabs separate
// assignments outside quotes (a line break does not). False when the text is not a list of
// assignments (a name Windows Installer refuses, an unclosed quote).
bool parseCommandLine(const std::string& text, Properties& out);

// A condition as in the sequence tables: properties, "text", integers,
// NOT AND OR XOR, = <> < > <= >=, parentheses. An empty condition is true.
// `valid` is false when the text does not parse (the result is then false).
bool evaluateCondition(const std::string& condition, const Properties& props, bool& valid);

// Formatted text: [NAME] a property, [#FileKey] a file's installed path,
// [\x] the character x, [~] nothing. Unknown names give empty text.
std::string formatText(const std::string& text, const Properties& props,
                       const std::function<std::string(const std::string&)>& filePath);

// Windows' rules for a command line of a program: blanks separate, "..."
// groups, backslashes escape quotes only before a quote.
std::vector<std::string> splitArguments(const std::string& commandLine);

// UTF-8 to UTF-16, invalid bytes as U+FFFD.
std::u16string toUtf16(const std::string& text);

}  // namespace machine::msi
