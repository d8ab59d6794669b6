/*
 * Registers the store environment with GoogleTest during static initialisation; GoogleTest then
 * owns it.
 */
#include "runtime/tests/IsolatedStore.h"

namespace {
const auto *registered = ::testing::AddGlobalTestEnvironment(new parv::testing::IsolatedStoreEnvironment);
}
