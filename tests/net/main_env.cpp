#include "net_test_support.h"

namespace {
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new nettest::Environment);
}
