#include "net/xml_element.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <stdexcept>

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
