#pragma once
// A base for hand-written system fakes: the routed call is unpacked into the
// methods below, which a test overrides for the operations it serves; every
// other operation fails the test as if it had reached the system.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/replay_case.h"

namespace holdra::testing {

class FakeCalls : public UnreachableSystemCalls {
 public:
  json call(std::string_view op, const json& args, const json& kwargs) override {
    if (op == "command.run") return run_command(texts_argument(op, args, 0), timeout_argument(kwargs));
    if (op == "command.shell") return run_shell(text_argument(op, args, 0), timeout_argument(kwargs));
    if (op == "file.read") return read_file(text_argument(op, args, 0));
    if (op == "file.read_user") return read_user_file(text_argument(op, args, 0));
    if (op == "path.glob") return glob(text_argument(op, args, 0));
    if (op == "file.exists") return exists(text_argument(op, args, 0));
    if (op == "file.is_file") return is_file(text_argument(op, args, 0));
    return reached(op);
  }

  virtual json run_command(const std::vector<std::string>&, std::optional<std::chrono::milliseconds>) {
    return reached("command.run");
  }
  virtual json run_shell(const std::string&, std::optional<std::chrono::milliseconds>) {
    return reached("command.shell");
  }
  virtual json read_file(const std::string&) { return reached("file.read"); }
  virtual json read_user_file(const std::string&) { return reached("file.read_user"); }
  virtual json glob(const std::string&) { return reached("path.glob"); }
  virtual json exists(const std::string&) { return reached("file.exists"); }
  virtual json is_file(const std::string&) { return reached("file.is_file"); }
};

}  // namespace holdra::testing
