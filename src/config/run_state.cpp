#include "config/run_state.h"

#include "config/product_settings.h"
#include "machine/registry_store.h"

std::string ProductFacts::prefix() const {
    switch (type) {
    case 1: return "kdk";
    case 2: return "kovagfx";
    default: return "krt";
    }
}

const ProductFacts& productFacts() {
    static const ProductFacts facts{0, machine::processIs32Bit() ? 32 : 64, product::kVersion,
                                    product::kFullVersion};
    return facts;
}

RunState& runState() {
    static RunState state;
    return state;
}

void resetRunState() { runState() = RunState{}; }
