#pragma once
// The macOS document: hardware, status, software, operating_system, in this
// order; and the --remocker run that records one stand-alone document.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/inventory/inventory.h"
#include "osx/osx_tools.h"

namespace holdra {

class SystemCalls;

class OSXInventory : public Inventory {
 public:
  // `memoised`: each document runs the profiler's data types and the ioreg
  // tree once (true for the host; false when `sys` is a recorder, which sits
  // above its own memo, or a replay, which answers whole pipelines).
  OSXInventory(SystemCalls& sys, InventorySettings settings, bool memoised = true,
               ToolEnvironment& environment = process_tool_environment());

  DataCollector generate() override;

 private:
  SystemCalls& sys_;
  bool memoised_;
  ToolEnvironment& environment_;
};

// The recording file of a --remocker run with pattern P: P + "_osx.mock".
std::filesystem::path osx_mock_file(const std::string& mock_file_pattern);

// Builds one stand-alone document of this Mac while recording every call the
// collectors make (each pipeline as one call, the memo below the recorder)
// into osx_mock_file(pattern), then writes the recording and the document's
// JSON text to `out_file`. Returns the document.
json record_osx_inventory(SystemCalls& real, const std::string& mock_file_pattern,
                          const std::filesystem::path& out_file, InventorySettings settings);

}  // namespace holdra
