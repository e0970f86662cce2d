#include "msi/action_data.h"

#include <stdexcept>
#include <string_view>

#include "base/errors.h"

namespace msi {

namespace {

std::string_view trimBlanks(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Installer property names: a letter or underscore, then letters, digits,
// underscores and dots. Anything else could carry a second assignment.
bool isPropertyName(std::string_view name) {
    if (name.empty()) return false;
    const auto alpha = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!alpha(name.front())) return false;
    for (const char c : name) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.') return false;
    }
    return true;
}

}  // namespace

std::string quotePropertyValue(const std::string& value) {
    std::string out;
    bool wrap = value.empty();
    for (const char c : value) {
        // A quote is wrapped as well as doubled: unwrapped, a parser could
        // take the doubled quote as an empty quoted part and end the value
        // at the next blank, leaving the rest to read as another property.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"') wrap = true;
        if (c == '"') out += '"';
        out += c;
    }
    return wrap ? "\"" + out + "\"" : out;
}

ActionData ActionData::forInstall() {
    return ActionData();
}

ActionData ActionData::forRemoval() {
    ActionData data;
    data.properties["REBOOT"] = "ReallySuppress";
    data.productCode = Guid();
    return data;
}

std::string ActionData::buildCommandLine() const {
    std::string props;
    for (const auto& [name, value] : properties) {
        if (!isPropertyName(name)) {
            KDS_THROW(std::invalid_argument, "Invalid MSI property name [" + name + "]");
        }
        props += " " + name + "=" + quotePropertyValue(value);
    }
    const std::string_view head = trimBlanks(commandLine);
    const std::string_view tail = trimBlanks(props);
    std::string result(head);
    if (!head.empty() && !tail.empty()) result += ' ';
    result += tail;
    return result;
}

}  // namespace msi
