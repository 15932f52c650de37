// The agent's JSON state files, which the server's answers fill and a local
// administrator can edit: the configuration object over etc/, every getter,
// and the data file's reader. The first line of the input names the file that
// gets the rest ("config", "invid.conf", "inventory.conf", "timings.conf",
// "data.json"); without such a line the whole input is etc/inventory.conf. The
// other files hold what an installation holds.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/base/config.h"
#include "core/base/json_file.h"
#include "fuzz_support.h"

using namespace holdra;

namespace {

constexpr std::string_view CONFIG = R"({"server_proto": "https", "server_url": "inv.example.test", "server_port": "8443",
 "proxy_discovery_enabled": false, "alternative_urls": ["https://alt1.example.test:443"]})";
constexpr std::array<std::string_view, 5> FILES = {"config", "invid.conf", "inventory.conf", "timings.conf",
                                                   "data.json"};

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void read_everything(const HoldraConfig& c) {
  c.holdra_url();
  c.proxy_id();
  c.proxy_discovery_enabled();
  c.proxy_pac_file_url();
  c.geolocation_active();
  c.timeout_to_restart();
  c.verify_certificates();
  c.unsafe_deployment();
  c.first_deploy_time_min();
  c.on_premise_agent();
  c.invid();
  c.report_counter();
  c.sending_inventory_in_process();
  c.inventory_value("max_random_time_normal_report");
  c.alternative_urls();
  c.urls_full_info();
  c.query_interval();
  c.inventory_interval();
  c.metering_interval();
  c.resource_metering_interval();
  c.update_metering_interval();
  c.software_deployment_query_interval();
  c.metering_enabled();
  c.resource_metering_enabled();
  c.update_metering_enabled();
  c.software_deployment_enabled();
  c.encrypt_inventory();
  c.log_level();
  c.next_report();
  c.last_report();
  c.timings_version();
  c.to_string();
  c.agent_was_reinstalled();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static fuzz::ScratchDir app_path;
  const auto etc = app_path / "etc";
  std::error_code ec;
  std::filesystem::remove_all(etc, ec);
  std::filesystem::create_directories(etc);

  auto text = fuzz::text_of(data, size);
  std::string_view name = "inventory.conf";
  const auto line_end = text.find('\n');
  for (const auto file : FILES) {
    if (line_end != std::string_view::npos && text.substr(0, line_end) == file) {
      name = file;
      text.remove_prefix(line_end + 1);
      break;
    }
  }
  write(etc / "config", CONFIG);
  write(etc / name, text);

  try {
    const HoldraConfig config(app_path.path(), "6.2.0");
    read_everything(config);
  } catch (const HoldraError&) {
  }
  get_value_from_data_file(app_path.path(), "installed_with_secret_key");
  get_agent_id(app_path.path());
  if (const auto doc = read_json_file_deleting_tabs(etc / name)) dump_json(*doc);
  return 0;
}
