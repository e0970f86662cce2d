#pragma once
// Where a log record or an exception comes from.

#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

struct SourceLocation {
    SourceLocation(const char* file, std::string function, unsigned line)
        : file(file), function(std::move(function)), line(line) {}

    // The file-name part of `file`: the text after the last '\' or '/'.
    std::string_view fileName() const noexcept;

#if defined(__cpp_lib_source_location)
    // Used as a default argument, the place of the call that took the
    // default: a helper that throws for an operation then names the
    // operation, not itself.
    static SourceLocation caller(std::source_location where = std::source_location::current());
#else
    // Compilers without std::source_location give the bare function name.
    static SourceLocation caller(const char* file = __builtin_FILE(),
                                 const char* function = __builtin_FUNCTION(),
                                 unsigned line = __builtin_LINE()) {
        return SourceLocation(file, function, line);
    }
#endif

    const char* file;       // full source path
    std::string function;   // qualified name, e.g. "ipc::ThreadPool::Job::run"
    unsigned line;
};

// "void ns::Cls::run(int) const" -> "ns::Cls::run". Lambdas report their
// enclosing function.
std::string qualifiedFunctionName(std::string_view prettyFunction);

std::string_view fileNamePart(std::string_view path) noexcept;

#define KDS_HERE (::SourceLocation(__FILE__, ::qualifiedFunctionName(__PRETTY_FUNCTION__), __LINE__))
