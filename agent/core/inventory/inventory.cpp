#include "core/inventory/inventory.h"

#include "core/base/clock.h"
#include "core/base/install_paths.h"
#include "core/recorder/remocker.h"

namespace holdra {

Inventory::Inventory(InventorySettings settings) : settings_(std::move(settings)) {}

const Clock& Inventory::clock() const { return settings_.clock ? *settings_.clock : real_clock(); }

DataCollector Inventory::new_document(const std::string& platform) const {
  return DataCollector(settings_.config, settings_.stand_alone, platform, settings_.version,
                       InstallPaths{settings_.app_path}.var(), clock());
}

StatusSources recorded_status_sources(StatusSources real, RemockerCfg& cfg) {
  const std::string prefix = cfg.platform();
  StatusSources routed;
  if (real.public_ip)
    routed.public_ip = [real, &cfg, name = prefix + ".network.public_ip"] {
      return cfg.call(name, json::array(), json::object(), [&] { return real.public_ip(); });
    };
  if (real.timezone)
    routed.timezone = [real, &cfg, name = prefix + ".host.timezone"]() -> std::pair<std::string, std::string> {
    const json answer = cfg.call(name, json::array(), json::object(), [&] {
      auto [offset, zone] = real.timezone();
      return json::array({offset, zone});
    });
    if (answer.is_array() && answer.size() == 2 && answer[0].is_string() && answer[1].is_string())
      return {answer[0].get<std::string>(), answer[1].get<std::string>()};
    return {"", ""};
  };
  return routed;
}

}  // namespace holdra
