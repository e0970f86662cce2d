#pragma once
// Where a log record or an exception comes from.

#include <string>
#include <string_view>

struct SourceLocation {
    SourceLocation(const char* file, std::string function, unsigned line)
        : file(file), function(std::move(function)), line(line) {}

    // The file-name part of `file`: the text after the last '\' or '/'.
    std::string_view fileName() const noexcept;

    const char* file;       // full source path
    std::string function;   // qualified name, e.g. "ipc::ThreadPool::Job::run"
    unsigned line;
};

// "void ns::Cls::run(int) const" -> "ns::Cls::run". Lambdas report their
// enclosing function.
std::string qualifiedFunctionName(std::string_view prettyFunction);

std::string_view fileNamePart(std::string_view path) noexcept;

#define KDS_HERE (::SourceLocation(__FILE__, ::qualifiedFunctionName(__PRETTY_FUNCTION__), __LINE__))
