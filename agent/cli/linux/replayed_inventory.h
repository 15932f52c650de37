#pragma once
// Tests only: with HOLDRA_TEST_REPLAY_INVENTORY=<platform>:<recording> in its
// environment, the Linux agent's -s and -j build their document with that
// platform's inventory over the recording (never over this computer), so that
// a complete macOS or Windows document goes through the real report cycle to a
// server here. The recording is one record file, or for Windows the pattern a
// --remocker run was given (its three layer files). Read in the Linux start-up
// path alone.

#include <memory>

#include "core/inventory/inventory.h"

namespace holdra {

inline constexpr const char* REPLAY_INVENTORY_VARIABLE = "HOLDRA_TEST_REPLAY_INVENTORY";

// The replayed inventory the variable asks for, or null when it is not set.
// Throws UsageError for a malformed value or a platform without an inventory here.
std::unique_ptr<Inventory> replayed_inventory_from_environment(const InventorySettings& settings);

}  // namespace holdra
