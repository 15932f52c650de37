// Deployment records as the server lists them and as the agent saves them
// (var/action_*.json), and the id rule that deployment and remote tasks share:
// a record is taken or refused with HoldraError, and a taken one never names
// an archive outside the deployment folder.

#include <cstdint>
#include <fstream>

#include "core/base/json_text.h"
#include "core/base/process.h"
#include "core/base/server_utils.h"
#include "core/base/time_utils.h"
#include "core/deploy/deploy_action.h"
#include "fuzz_support.h"
#include "support/api_fakes.h"
#include "support/temp_dir.h"

using namespace holdra;

namespace {

struct Installation {
  Installation() : server(dir.path(), clock) {
    dir.write("VERSION", "1.2.3\n");
    dir.write("etc/invid.conf", R"({"invid": "u-1", "report_counter": 3})");
  }
  testing::TempDir dir;
  ManualClock clock{format_str_to_datetime("20240501-100000")};
  testing::ScriptedServer server;
  DeployContext context{dir.path(), *server.api, clock, host_command_runner()};
};

void expect_inside(const DeployAction& action, const Installation& at) {
  const json& path = action.data().value("local_path", json());
  if (path.is_string()) {
    const auto folder = temp_deployment_folder(at.dir.path()).string() + "/";
    fuzz::expect(path.get<std::string>().rfind(folder, 0) == 0, "the archive stays in the deployment folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static Installation at;
  const auto text = fuzz::text_of(data, size);
  json record;
  try {
    record = parse_json_text(text);
  } catch (const std::exception&) {
  }
  if (record.is_object()) {
    is_plain_id(record.value("pk", json()));
    try {
      DeployAction action(record, at.context);
      expect_inside(action, at);
      action.get_action_unique_name();
      action.get_action_readable_name();
    } catch (const HoldraError&) {
    }
  }
  // The same bytes as a saved action.
  const auto saved = at.dir.path() / "var" / "action_fuzz.json";
  std::filesystem::create_directories(saved.parent_path());
  std::ofstream(saved, std::ios::binary | std::ios::trunc) << text;
  try {
    const auto action = DeployAction::load_from_disk(saved, at.context);
    if (action) expect_inside(*action, at);
  } catch (const HoldraError&) {
  }
  return 0;
}
