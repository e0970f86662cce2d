// Takes the install flag as another installer would, says so on its output,
// and holds it until its input closes (or it is killed).
#include <unistd.h>

#include <cstdio>

#include "driver/machine_checks.h"

int main() {
    if (!setInstallFlag()) {
        std::puts("failed");
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
    clearInstallFlag();
    return 0;
}
