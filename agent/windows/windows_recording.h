#pragma once
// Recording and replaying a Windows inventory. The calls go to three record
// files, one per layer: P + "_pywmi.mock" (WMI), P + "_winreg.mock" (the
// registry) and P + "_windows.mock" (every other collection point, the status
// sources among them).

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/inventory/inventory.h"
#include "core/recorder/recorded_system_calls.h"
#include "core/recorder/remocker.h"

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr std::string_view WMI_MOCK_SUFFIX = "_pywmi.mock";
inline constexpr std::string_view REGISTRY_MOCK_SUFFIX = "_winreg.mock";
inline constexpr std::string_view POINTS_MOCK_SUFFIX = "_windows.mock";

// The record file of one layer: the pattern followed by the layer's suffix.
std::filesystem::path windows_mock_file(const std::string& mock_file_pattern, std::string_view suffix);

// The routed calls of a Windows inventory, each through the recorder of its
// layer ("wmi.*", "registry.*", the rest).
class WindowsRecordings : public SystemCalls {
 public:
  // Every layer in mode "normal" over `real`.
  explicit WindowsRecordings(SystemCalls& real);

  // Every layer records to its file of `pattern`, stamped with `platform`.
  void record_to(const std::string& pattern, const std::string& platform);
  // Every layer answers from its file of `pattern` (throws what loading throws,
  // and UsageError when the files name different platforms).
  void replay_from(const std::string& pattern);
  // Writes the three records.
  void flush();
  // The configuration of the collection points, where the status sources go.
  RemockerCfg& points() { return points_; }

  std::string platform() const override;
  json call(std::string_view operation, const json& args, const json& kwargs) override;

 private:
  // Each configuration with the suffix of its file.
  std::array<std::pair<RemockerCfg*, std::string_view>, 3> layers();

  RemockerCfg wmi_;
  RemockerCfg registry_;
  RemockerCfg points_;
  RecordedSystemCalls wmi_calls_;
  RecordedSystemCalls registry_calls_;
  RecordedSystemCalls points_calls_;
};

// Builds one stand-alone document of this computer while recording every call
// into the three files of `mock_file_pattern`, then writes the records and the
// document's JSON text to `out_file`. Returns the document.
json record_windows_inventory(SystemCalls& real, const std::string& mock_file_pattern,
                              const std::filesystem::path& out_file, InventorySettings settings);

}  // namespace holdra
