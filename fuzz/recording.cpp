// A recording file (agent --remocker, and the replayed fixture cases): loaded
// as the recorder loads it, then every recorded call replayed with its own
// arguments, and the record written back as text. A stored failure comes back
// as the kind it names, which may be any standard error; the calls of a name
// without stored failures may only fail with the recorder's own errors.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "core/base/json_file.h"
#include "core/recorder/record_codec.h"
#include "core/recorder/remocker.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static fuzz::ScratchDir dir;
  const auto file = dir / "calls.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << fuzz::text_of(data, size);

  RemockerCfg recorder(file, RemockerMode::Replay);
  try {
    recorder.load_record();
  } catch (const HoldraError&) {
    return 0;
  }
  for (const auto& [name, calls] : recorder.record()) {
    // Replay answers equal arguments with the first outcome recorded for them,
    // which may be a failure stored with another entry of the same name.
    bool stored_failure = false;
    for (const auto& call : calls) stored_failure |= std::holds_alternative<StoredException>(call.outcome);
    for (const auto& call : calls) {
      try {
        if (name == HARDCODED_OPEN_CALL && call.args.is_array() && !call.args.empty() && call.args[0].is_string()) {
          recorder.open_file(call.args[0].get<std::string>());
        } else {
          recorder.call(name, call.args, call.kwargs, []() -> json {
            fuzz::expect(false, "replay runs a real operation");
            return nullptr;
          });
        }
      } catch (const HoldraError&) {
      } catch (const std::exception&) {
        fuzz::expect(stored_failure, "only a stored failure raises a standard error");
      }
      json_text(outcome_json(call.outcome));
    }
  }
  dump_json(recorder.to_record_json());
  return 0;
}
