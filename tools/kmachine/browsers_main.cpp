// kmachine-browsers: the browser commands of kmachine, on the machine named
// by KOVA_MACHINE (kmachine sets it). See helper.h for why they live apart.
#include <iostream>
#include <string>
#include <vector>

#include "browser_commands.h"

int main(int argc, char** argv) {
    return kmachine::browsersCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
