// The answer to the update query, as the update check reads it: "429 <value>"
// on the first line makes it a 429 answer with that Retry-After header and the
// rest as its body; any other input is the body of a 200 answer. An offer
// taken goes on to the installer's file name.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/keys/key_store.h"
#include "core/server/holdraapi.h"
#include "core/update/update.h"
#include "fuzz_support.h"
#include "support/api_fakes.h"

using namespace holdra;

namespace {

class NullRunner final : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& args) override { return run_with(args, {}); }
  CommandResult run_shell(const std::string&) override { return run_with({}, {}); }
  CommandResult run_with(const std::vector<std::string>&, const CommandOptions&) override {
    throw HoldraError("no program runs here");
  }
};

struct Client {
  Client() {
    std::ofstream(app_path / "VERSION") << "6.2.0\n";
    auto fake = std::make_unique<testing::FakeConnection>();
    connection = fake.get();
    HoldraApiEnvironment env;
    env.app_path = app_path.path();
    env.clock = &clock;
    env.key_store = std::make_shared<KeyStore>(app_path.path(), clock);
    env.identity = std::make_shared<testing::FixedIdentity>();
    api = std::make_unique<HoldraAPI>(std::move(fake), true, false, env);
    updater = std::make_unique<LinuxUpdate>(*api, app_path.path(), clock, runner);
  }

  fuzz::ScratchDir app_path;
  ManualClock clock;
  NullRunner runner;
  testing::FakeConnection* connection = nullptr;
  std::unique_ptr<HoldraAPI> api;
  std::unique_ptr<LinuxUpdate> updater;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static Client client;
  const auto text = fuzz::text_of(data, size);
  testing::Outcome outcome = testing::Outcome::raw(200, std::string(text));
  if (text.starts_with("429 ")) {
    const auto line_end = text.find('\n');
    const auto header = text.substr(4, line_end == std::string_view::npos ? std::string_view::npos : line_end - 4);
    outcome.status = 429;
    outcome.headers = {{"Retry-After", std::string(header)}};
    outcome.body = line_end == std::string_view::npos ? std::string() : std::string(text.substr(line_end + 1));
  }
  client.connection->script("/api/updates/", {outcome});
  try {
    if (client.updater->do_check()) {
      const json url = client.updater->offer().is_object() ? client.updater->offer().value("url", json()) : json();
      if (url.is_string()) installer_file_name(url.get<std::string>(), client.updater->installer_extensions());
    }
  } catch (const HoldraError&) {
  }
  return 0;
}
