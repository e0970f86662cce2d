#pragma once
// A small DOM view for the program's XML documents: load from memory, XPath
// queries relative to an element, text and attributes. No network access,
// no document type declarations (a DOCTYPE is a parse error), and the text
// rules of the Windows DOM the documents were written for: whitespace-only
// text nodes are dropped and the ends of a text are trimmed.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xml {

class Document;

class Element {
public:
    // Parses `text` up to its terminating zero.
    static Element load(const char* text);
    // Parses exactly `length` bytes (UTF-8, or UTF-16 with its byte order
    // mark, NULs included). Throws std::runtime_error "Invalid argument" for
    // an empty text and "xml parse error at line L, pos P: reason" for a
    // text that is not well formed.
    static Element load(const char* text, std::size_t length);

    const std::string& name() const noexcept { return name_; }
    const std::map<std::string, std::string>& attributes() const noexcept { return attributes_; }
    // The attribute's value, or `fallback` when the element has none.
    std::string attribute(const std::string& name, const std::string& fallback = {}) const;

    std::string text() const;

    std::unique_ptr<Element> selectElementIfExist(const std::string& xpath) const;
    // Throws "Nothing matches xpath=[...] executed on <path> node".
    Element selectElement(const std::string& xpath) const;
    std::vector<Element> selectElements(const std::string& xpath) const;

    // "/root/child[2]/leaf": a location path for messages.
    std::string path() const;

private:
    Element(std::shared_ptr<Document> doc, void* node);

    std::shared_ptr<Document> doc_;
    void* node_ = nullptr;  // xmlNode, kept alive by doc_
    std::string name_;
    std::map<std::string, std::string> attributes_;
};

}  // namespace xml
