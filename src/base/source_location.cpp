#include "base/source_location.h"

std::string_view fileNamePart(std::string_view path) noexcept {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view SourceLocation::fileName() const noexcept {
    return fileNamePart(file != nullptr ? file : "");
}

std::string qualifiedFunctionName(std::string_view pretty) {
    // The name ends at the first '(' outside template brackets, except the
    // one that belongs to "operator()".
    int depth = 0;
    std::size_t end = pretty.size();
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            const std::string_view before = pretty.substr(0, i);
            if (before.ends_with("operator") && pretty.substr(i).starts_with("()")) {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    // It starts behind the last blank outside brackets (the return type).
    std::size_t begin = 0;
    depth = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = pretty[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            begin = i + 1;
        }
    }
    return std::string(pretty.substr(begin, end - begin));
}

#if defined(__cpp_lib_source_location)
SourceLocation SourceLocation::caller(std::source_location where) {
    return SourceLocation(where.file_name(), qualifiedFunctionName(where.function_name()),
                          where.line());
}
#endif
