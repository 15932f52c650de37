#pragma once
// What the report-cycle and runtime tests share: a server client over a
// scripted connection for an installation directory, the report cycle's
// settings, and an inventory whose document holds only its header (no
// collector touches the system).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/inventory/inventory.h"
#include "core/keys/key_store.h"
#include "core/server/holdraapi.h"
#include "support/api_fakes.h"

namespace holdra::testing {

struct ScriptedServer {
  ScriptedServer(const std::filesystem::path& app_path, Clock& clock) {
    auto fake = std::make_unique<FakeConnection>();
    connection = fake.get();
    HoldraApiEnvironment env;
    env.app_path = app_path;
    env.clock = &clock;
    env.key_store = std::make_shared<KeyStore>(app_path, clock);
    env.identity = std::make_shared<FixedIdentity>();
    api = std::make_unique<HoldraAPI>(std::move(fake), true, false, env);
  }

  FakeConnection* connection = nullptr;  // owned by the client
  std::unique_ptr<HoldraAPI> api;
};

inline InventorySettings cycle_settings(const std::filesystem::path& app_path, const std::string& version,
                                        HoldraConfig& config, Clock& clock, HoldraAPI& api) {
  InventorySettings settings;
  settings.app_path = app_path;
  settings.version = version;
  settings.config = &config;
  settings.clock = &clock;
  settings.api = &api;
  return settings;
}

class HeaderOnlyInventory : public Inventory {
 public:
  using Inventory::Inventory;
  std::function<void()> fail;  // when set, called instead of generating (it throws)
  DataCollector generate() override {
    if (fail) fail();
    return new_document("linux");
  }
};

}  // namespace holdra::testing
