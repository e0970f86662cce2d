// kova-sign-library LIBRARY CERT.pem KEY.pem OUT: signs a stand-in library
// so the sponsor loader accepts it on a machine that trusts CERT.
#include <iostream>

#include "sign_library.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: kova-sign-library LIBRARY CERT.pem KEY.pem OUT\n";
        return 2;
    }
    std::string error;
    if (!standin::signLibrary(argv[1], argv[2], argv[3], argv[4], &error)) {
        std::cerr << "ERROR: " << error << '\n';
        return 1;
    }
    return 0;
}
