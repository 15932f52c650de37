#pragma once
// A system for the Linux targets: it answers the few reads a target's code
// makes from what the target gives it, and refuses every other operation with
// a HoldraError, as a system without the tool would.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/system_calls.h"

namespace holdra::fuzz {

class ScriptedLinux final : public SystemCalls {
 public:
  std::string platform() const override { return "linux"; }
  json call(std::string_view operation, const json& args, const json&) override {
    if (operation == "path.glob") return glob;
    if ((operation == "file.read" || operation == "file.read_user") && args.is_array() && !args.empty() && args[0] == file_path) return file_content;
    throw HoldraError("not answered here: " + std::string(operation));
  }

  json glob = json::array();
  std::string file_path;
  json file_content;
};

}  // namespace holdra::fuzz
