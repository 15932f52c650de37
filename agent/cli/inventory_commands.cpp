#include "cli/inventory_commands.h"

#include <ostream>

#include <fmt/format.h>

#include "cli/agent_main.h"
#include "cli/platform_parts.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/json_file.h"
#include "core/keys/key_store.h"
#include "core/base/system_calls.h"
#include "core/server/holdraapi.h"

namespace holdra {

namespace {

constexpr std::string_view PRINTED_INVENTORY_FILE = "inventory";

InventorySettings stand_alone_settings(const AgentContext& ctx, HoldraConfig* config) {
  InventorySettings settings;
  settings.app_path = ctx.app_path;
  settings.version = ctx.version;
  settings.config = config;
  settings.stand_alone = true;
  settings.sources = host_status_sources(real_clock());
  settings.metering_producers_running = metering_service_running();
  return settings;
}

}  // namespace

void print_inventory(const std::string& key, const AgentContext& ctx, SystemCalls& sys, std::ostream& out) {
  HoldraConfig config = load_config(ctx);
  config.set_log_level();
  const bool encrypt = config.encrypt_inventory();
  KeyStore keys(ctx.app_path, real_clock());
  if (encrypt && !keys.verify_secret_key(key))
    throw HoldraError("You need to enter a valid key to run this command");

  auto inventory = make_platform_inventory(sys, stand_alone_settings(ctx, &config));
  const std::string text = inventory->generate().json_text();
  write_file_atomically(std::filesystem::current_path() / PRINTED_INVENTORY_FILE,
                        encrypt ? keys.generate_token_with_key(text, key) : text);
  out << text << "\n";
}

bool send_inventory_once(const AgentContext& ctx, SystemCalls& sys) {
  HoldraConfig config = load_config(ctx);
  config.set_log_level();
  auto api = make_service_api(config, ctx);
  InventorySettings settings = stand_alone_settings(ctx, &config);
  settings.stand_alone = false;
  settings.api = api.get();
  return make_platform_inventory(sys, std::move(settings))->send();
}

void record_probes(const std::string& pattern, const AgentContext& ctx, SystemCalls& sys, std::ostream& out) {
  const std::string out_file = pattern + ".out";
  // With the installation's settings when it has them, as -j collects: the
  // default address towards its server and the geolocation are recorded too.
  const auto config = load_config_if_any(ctx);
  record_platform_inventory(sys, pattern, out_file, stand_alone_settings(ctx, config.get()));
  out << "Recorded output to " << out_file << " and mock files to " << pattern << "*\n";
}

}  // namespace holdra
