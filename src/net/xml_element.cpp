#include "net/xml_element.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "base/errors.h"

namespace xml {

class Document {
public:
    explicit Document(xmlDocPtr doc) : doc_(doc) {}
    ~Document() { xmlFreeDoc(doc_); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    xmlDocPtr get() const noexcept { return doc_; }

private:
    xmlDocPtr doc_;
};

namespace {

// E_FAIL: what the DOM reports for a query it cannot run.
constexpr unsigned long kQueryFailed = 0x80004005UL;

std::string trimEnds(std::string s) {
    const char* ws = " \t\r\n";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

std::string errorReason(const xmlError* error) {
    if (error == nullptr || error->message == nullptr) return "Unknown";
    std::string text = trimEnds(error->message);
    return text.empty() ? "Unknown" : text;
}

struct ParseState {
    bool doctype = false;
    bool failed = false;
    int line = 0;
    int pos = 0;
    std::string reason;
};

// Keeps the first error: later ones are mostly its consequences.
void recordParseError(void* ctxPtr, xmlErrorPtr error) {
    auto* ctx = static_cast<xmlParserCtxtPtr>(ctxPtr);
    auto* state = ctx != nullptr ? static_cast<ParseState*>(ctx->_private) : nullptr;
    if (state == nullptr || state->failed || error == nullptr || error->level < XML_ERR_ERROR) return;
    state->failed = true;
    state->line = error->line;
    state->pos = error->int2;
    state->reason = errorReason(error);
}

// A DOCTYPE stops the parser at once, before any entity is declared.
void refuseDoctype(void* ctxPtr, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctx = static_cast<xmlParserCtxtPtr>(ctxPtr);
    static_cast<ParseState*>(ctx->_private)->doctype = true;
    xmlStopParser(ctx);
}

// The parser checks each attribute of an element against all the others, so
// a tag with a hundred thousand attributes takes minutes and cannot be
// stopped; these bounds are checked by a cheap scan before it runs.
constexpr std::size_t kMaxAttributesPerElement = 1000;
constexpr std::size_t kMaxNodes = 100000;

struct ScanLimit {
    std::size_t line = 0;
    std::size_t pos = 0;
    std::string reason;
};

// Counts the markup of the document in its own code units (bytes, or UTF-16
// or UTF-32 units when its first bytes say so). Comments, CDATA sections and
// processing instructions are stepped over whole; in a start tag every '='
// outside a quoted value starts an attribute. A document that is not well
// formed is left to the parser to reject.
ScanLimit scanMarkup(const unsigned char* bytes, std::size_t length) {
    std::size_t width = 1;
    bool bigEndian = false;
    std::size_t start = 0;
    auto begins = [&](std::initializer_list<unsigned char> prefix) {
        return length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes);
    };
    if (begins({0xFF, 0xFE, 0, 0})) {
        width = 4;
        start = 4;
    } else if (begins({0, 0, 0xFE, 0xFF})) {
        width = 4;
        bigEndian = true;
        start = 4;
    } else if (begins({0x3C, 0, 0, 0})) {
        width = 4;
    } else if (begins({0, 0, 0, 0x3C})) {
        width = 4;
        bigEndian = true;
    } else if (begins({0xFF, 0xFE})) {
        width = 2;
        start = 2;
    } else if (begins({0xFE, 0xFF})) {
        width = 2;
        bigEndian = true;
        start = 2;
    } else if (begins({0x3C, 0})) {
        width = 2;
    } else if (begins({0, 0x3C})) {
        width = 2;
        bigEndian = true;
    }
    const std::size_t count = (length - start) / width;
    auto unit = [&](std::size_t i) {
        const unsigned char* p = bytes + start + i * width;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            v |= static_cast<std::uint32_t>(p[bigEndian ? width - 1 - k : k]) << (8 * k);
        }
        return v;
    };
    auto at = [&](std::size_t i, std::string_view text) {
        if (count - i < text.size()) return false;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (unit(i + k) != static_cast<unsigned char>(text[k])) return false;
        }
        return true;
    };
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t i = 0;
    auto step = [&] {
        if (unit(i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        ++i;
    };
    auto skipPast = [&](std::string_view end) {
        while (i < count && !at(i, end)) step();
        for (std::size_t k = 0; k < end.size() && i < count; ++k) step();
    };
    std::size_t nodes = 0;
    while (i < count) {
        if (unit(i) != '<') {
            step();
            continue;
        }
        const std::size_t tagLine = line;
        const std::size_t tagColumn = column;
        if (at(i, "</")) {
            skipPast(">");
            continue;
        }
        if (++nodes > kMaxNodes) {
            return {tagLine, tagColumn,
                    "Too many nodes in the document (more than " + std::to_string(kMaxNodes) + ")"};
        }
        if (at(i, "<!--")) {
            skipPast("-->");
        } else if (at(i, "<![CDATA[")) {
            skipPast("]]>");
        } else if (at(i, "<?")) {
            skipPast("?>");
        } else if (at(i, "<!")) {
            skipPast(">");
        } else {
            std::size_t attributes = 0;
            std::uint32_t quote = 0;
            step();
            while (i < count) {
                const std::uint32_t c = unit(i);
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > kMaxAttributesPerElement) {
                        return {tagLine, tagColumn,
                                "Too many attributes on one element (more than " +
                                    std::to_string(kMaxAttributesPerElement) + ")"};
                    }
                } else if (c == '>') {
                    break;
                }
                step();
            }
        }
    }
    return {};
}

std::string comError(const std::string& message, const std::string& context) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lX", kQueryFailed);
    return "_com_error [0x" + std::string(code) + "] '" + message + "'; " + context;
}

std::string nodeName(xmlNodePtr node) {
    std::string name;
    if (node->ns != nullptr && node->ns->prefix != nullptr) {
        name = reinterpret_cast<const char*>(node->ns->prefix);
        name += ':';
    }
    name += reinterpret_cast<const char*>(node->name);
    return name;
}

bool whitespaceOnly(const xmlChar* s) {
    if (s == nullptr) return true;
    for (; *s != 0; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    }
    return true;
}

void collectText(xmlNodePtr node, std::string& out) {
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            if (child->type == XML_CDATA_SECTION_NODE || !whitespaceOnly(child->content)) {
                if (child->content != nullptr) out += reinterpret_cast<const char*>(child->content);
            }
        } else if (child->type == XML_ELEMENT_NODE) {
            collectText(child, out);
        }
    }
}

struct XPathResult {
    xmlXPathContextPtr ctx = nullptr;
    xmlXPathObjectPtr obj = nullptr;
    ~XPathResult() {
        if (obj != nullptr) xmlXPathFreeObject(obj);
        if (ctx != nullptr) xmlXPathFreeContext(ctx);
    }
};

struct XPathErrors {
    std::string last;
};

void recordXPathError(void* userData, xmlErrorPtr error) {
    auto* errors = static_cast<XPathErrors*>(userData);
    if (errors->last.empty()) errors->last = errorReason(error);
}

void evaluate(xmlDocPtr doc, xmlNodePtr node, const std::string& xpath, const char* what,
              XPathResult& result) {
    XPathErrors errors;
    result.ctx = xmlXPathNewContext(doc);
    if (result.ctx == nullptr) {
        KDS_THROW(std::runtime_error, comError("Unknown", std::string(what) + "(" + xpath + ") failed"));
    }
    result.ctx->node = node;
    result.ctx->userData = &errors;
    result.ctx->error = recordXPathError;
    result.obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), result.ctx);
    result.ctx->userData = nullptr;
    if (result.obj == nullptr) {
        KDS_THROW(std::runtime_error,
                  comError(errors.last.empty() ? "Unknown" : errors.last,
                           std::string(what) + "(" + xpath + ") failed"));
    }
    // Node selection only: an expression giving a number, text or truth
    // value is an error, not an empty selection.
    if (result.obj->type != XPATH_NODESET) {
        KDS_THROW(std::runtime_error,
                  comError("Expression does not return a DOM node", std::string(what) + "(" + xpath + ") failed"));
    }
}

}  // namespace

Element::Element(std::shared_ptr<Document> doc, void* node) : doc_(std::move(doc)), node_(node) {
    auto* n = static_cast<xmlNodePtr>(node_);
    name_ = nodeName(n);
    // Namespace declarations are attributes in the document's own model.
    for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next) {
        std::string attrName = "xmlns";
        if (ns->prefix != nullptr) {
            attrName += ':';
            attrName += reinterpret_cast<const char*>(ns->prefix);
        }
        attributes_[attrName] = ns->href != nullptr ? reinterpret_cast<const char*>(ns->href) : "";
    }
    for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
        std::string attrName;
        if (a->ns != nullptr && a->ns->prefix != nullptr) {
            attrName = reinterpret_cast<const char*>(a->ns->prefix);
            attrName += ':';
        }
        attrName += reinterpret_cast<const char*>(a->name);
        xmlChar* value = xmlNodeListGetString(doc_->get(), a->children, 1);
        attributes_[attrName] = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
    }
}

Element Element::load(const char* text) {
    if (text == nullptr) KDS_THROW(std::runtime_error, "Invalid argument");
    return load(text, std::char_traits<char>::length(text));
}

Element Element::load(const char* text, std::size_t length) {
    if (text == nullptr || length == 0) KDS_THROW(std::runtime_error, "Invalid argument");
    if (length > static_cast<std::size_t>(INT_MAX)) KDS_THROW(std::runtime_error, "Invalid argument");
    if (const ScanLimit limit = scanMarkup(reinterpret_cast<const unsigned char*>(text), length);
        !limit.reason.empty()) {
        KDS_THROW(std::runtime_error, "xml parse error at line " + std::to_string(limit.line) + ", pos " +
                                          std::to_string(limit.pos) + ": " + limit.reason);
    }

    xmlParserCtxtPtr ctx = xmlNewParserCtxt();
    if (ctx == nullptr) KDS_THROW(std::runtime_error, "xml parse error at line 0, pos 0: out of memory");
    ParseState state;
    ctx->_private = &state;
    ctx->sax->internalSubset = refuseDoctype;
    ctx->sax->serror = recordParseError;
    ctx->vctxt.error = nullptr;
    ctx->vctxt.warning = nullptr;

    xmlDocPtr doc = xmlCtxtReadMemory(ctx, text, static_cast<int>(length), "document.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    int line = 0;
    int pos = 0;
    std::string reason;
    if (state.doctype) {
        line = xmlSAX2GetLineNumber(ctx);
        pos = xmlSAX2GetColumnNumber(ctx);
        reason = "DTD is prohibited.";
    } else if (state.failed) {
        line = state.line;
        pos = state.pos;
        reason = state.reason;
    } else if (doc == nullptr || !ctx->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(ctx);
        line = error != nullptr ? error->line : 0;
        pos = error != nullptr ? error->int2 : 0;
        reason = errorReason(error);
    }
    xmlFreeParserCtxt(ctx);
    if (!reason.empty()) {
        if (doc != nullptr) xmlFreeDoc(doc);
        KDS_THROW(std::runtime_error, "xml parse error at line " + std::to_string(line) + ", pos " +
                                          std::to_string(pos) + ": " + reason);
    }
    auto document = std::make_shared<Document>(doc);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        KDS_THROW(std::runtime_error, "xml parse error at line 0, pos 0: Document is empty");
    }
    return Element(document, root);
}

std::string Element::attribute(const std::string& name, const std::string& fallback) const {
    const auto it = attributes_.find(name);
    return it != attributes_.end() ? it->second : fallback;
}

std::string Element::text() const {
    std::string out;
    collectText(static_cast<xmlNodePtr>(node_), out);
    return trimEnds(std::move(out));
}

std::unique_ptr<Element> Element::selectElementIfExist(const std::string& xpath) const {
    XPathResult result;
    evaluate(doc_->get(), static_cast<xmlNodePtr>(node_), xpath, "selectElementIfExist", result);
    if (result.obj->nodesetval == nullptr || result.obj->nodesetval->nodeNr == 0) {
        return nullptr;
    }
    xmlNodePtr first = result.obj->nodesetval->nodeTab[0];
    if (first == nullptr || first->type != XML_ELEMENT_NODE) return nullptr;
    return std::unique_ptr<Element>(new Element(doc_, first));
}

Element Element::selectElement(const std::string& xpath) const {
    auto found = selectElementIfExist(xpath);
    if (!found) {
        KDS_THROW(std::runtime_error,
                  "Nothing matches xpath=[" + xpath + "] executed on " + path() + " node");
    }
    return std::move(*found);
}

std::vector<Element> Element::selectElements(const std::string& xpath) const {
    XPathResult result;
    evaluate(doc_->get(), static_cast<xmlNodePtr>(node_), xpath, "selectElements", result);
    std::vector<Element> out;
    if (result.obj->nodesetval != nullptr) {
        for (int i = 0; i < result.obj->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = result.obj->nodesetval->nodeTab[i];
            if (n != nullptr && n->type == XML_ELEMENT_NODE) out.push_back(Element(doc_, n));
        }
    }
    return out;
}

std::string Element::path() const {
    std::string result;
    for (auto* n = static_cast<xmlNodePtr>(node_); n != nullptr && n->type == XML_ELEMENT_NODE;
         n = n->parent) {
        const std::string name = nodeName(n);
        int earlier = 0;
        for (xmlNodePtr s = n->prev; s != nullptr; s = s->prev) {
            if (s->type == XML_ELEMENT_NODE && nodeName(s) == name) ++earlier;
        }
        std::string step = "/" + name;
        if (earlier != 0) step += "[" + std::to_string(earlier + 1) + "]";
        result = step + result;
    }
    return result;
}

}  // namespace xml
