#pragma once
// Appends a detached CMS signature to a library in the layout the sponsor
// loader checks (see partners/library_signature.h).

#include <string>

namespace standin {

// Signs `in` with `certPem`/`keyPem` into `out`; false with `error` set.
bool signLibrary(const std::string& in, const std::string& certPem, const std::string& keyPem,
                 const std::string& out, std::string* error);

}  // namespace standin
