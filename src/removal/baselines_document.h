#pragma once
// Writing a security baselines document, for the vendor site of tests and
// demos: the families given become the document the baselines load.
//
// It refuses nothing; texts are escaped for XML, so any text stays text.

#include <string>
#include <utility>
#include <vector>

namespace kscrub {

struct BaselineFamily {
    std::string id;  // a version of the family, such as "1.8.0"
    std::string baseline;
    std::string latest;
    bool isDefault = false;
    std::vector<std::pair<std::string, std::string>> ranges;  // min, max
};

std::string writeBaselinesDocument(const std::vector<BaselineFamily>& families);

}  // namespace kscrub
