#pragma once
// The Linux document: hardware, software, operating_system, status, in this
// order; and the --remocker run that records one stand-alone document.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/inventory/inventory.h"

namespace holdra {

class SystemCalls;

class LinuxInventory : public Inventory {
 public:
  LinuxInventory(SystemCalls& sys, InventorySettings settings);

  DataCollector generate() override;

 private:
  SystemCalls& sys_;
};

// The recording file of a --remocker run with pattern P: P + "_local.mock".
std::filesystem::path linux_mock_file(const std::string& mock_file_pattern);

// Builds one stand-alone inventory of this computer while recording every call
// the collectors make (through `real`) into linux_mock_file(pattern), then
// writes the recording and the document's JSON text to `out_file`. Returns the
// document.
json record_linux_inventory(SystemCalls& real, const std::string& mock_file_pattern,
                            const std::filesystem::path& out_file, InventorySettings settings);

// The stand-alone document generated again from a recording, without touching
// the system: `unreachable` is what a call the recording lacks reaches (the
// public address and time zone come from the recording; settings.sources is
// not used).
json replay_linux_inventory(SystemCalls& unreachable, const std::filesystem::path& mock_file,
                            InventorySettings settings);

}  // namespace holdra
