#include "windows/windows_recording.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "windows/windows_agent.h"

namespace holdra {

std::filesystem::path windows_mock_file(const std::string& mock_file_pattern, std::string_view suffix) {
  return std::filesystem::path(mock_file_pattern + std::string(suffix));
}

WindowsRecordings::WindowsRecordings(SystemCalls& real)
    : wmi_calls_(real, wmi_), registry_calls_(real, registry_), points_calls_(real, points_) {}

std::array<std::pair<RemockerCfg*, std::string_view>, 3> WindowsRecordings::layers() {
  return {{{&wmi_, WMI_MOCK_SUFFIX}, {&registry_, REGISTRY_MOCK_SUFFIX}, {&points_, POINTS_MOCK_SUFFIX}}};
}

void WindowsRecordings::record_to(const std::string& pattern, const std::string& platform) {
  for (auto [cfg, suffix] : layers()) {
    cfg->set_record_to(windows_mock_file(pattern, suffix));
    cfg->set_platform(platform);
  }
}

void WindowsRecordings::replay_from(const std::string& pattern) {
  for (auto [cfg, suffix] : layers()) cfg->set_replay_from(windows_mock_file(pattern, suffix));
  if (wmi_.platform() != registry_.platform() || wmi_.platform() != points_.platform())
    throw UsageError(fmt::format("the record files of {} hold calls of different platforms", pattern));
}

void WindowsRecordings::flush() {
  for (auto [cfg, suffix] : layers()) cfg->flush_record();
}

std::string WindowsRecordings::platform() const { return points_.platform(); }

json WindowsRecordings::call(std::string_view operation, const json& args, const json& kwargs) {
  if (operation.starts_with("wmi.")) return wmi_calls_.call(operation, args, kwargs);
  if (operation.starts_with("registry.")) return registry_calls_.call(operation, args, kwargs);
  return points_calls_.call(operation, args, kwargs);
}

json record_windows_inventory(SystemCalls& real, const std::string& mock_file_pattern,
                              const std::filesystem::path& out_file, InventorySettings settings) {
  WindowsRecordings recorded(real);
  recorded.record_to(mock_file_pattern, real.platform());
  settings.stand_alone = true;
  settings.sources = recorded_status_sources(std::move(settings.sources), recorded.points());
  WindowsInventory inventory(recorded, std::move(settings));
  const DataCollector document = inventory.generate();
  recorded.flush();
  get_logger("inventory")->info("Saving collected data to {}", out_file.string());
  write_file_atomically(out_file, document.json_text());
  return document.document();
}

}  // namespace holdra
