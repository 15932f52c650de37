#pragma once
// A SystemCalls that answers from small tables set up by a test: commands by
// argument vector (a missing one cannot be started), files by path (a missing
// one cannot be read), glob patterns. Anything else fails the test.

#include <map>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "support/fake_calls.h"

namespace holdra::testing {

class ScriptedCalls : public FakeCalls {
 public:
  std::map<std::vector<std::string>, json> commands;
  std::map<std::string, std::string> files;
  std::map<std::string, json> globs;
  std::vector<std::vector<std::string>> ran;

  static json output(std::string text, int exit_code = 0) {
    return json{{"exit_code", exit_code}, {"stdout", std::move(text)}, {"stderr", ""}};
  }

  std::string platform() const override { return "linux"; }
  json run_command(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds>) override {
    ran.push_back(argv);
    auto it = commands.find(argv);
    if (it == commands.end()) throw HoldraError("Cannot start " + argv.front());
    return it->second;
  }
  json run_shell(const std::string& line, std::optional<std::chrono::milliseconds>) override {
    return run_command({line}, std::nullopt);
  }
  json read_file(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) throw FileError("Cannot read " + path + ": No such file or directory");
    return it->second;
  }
  json read_user_file(const std::string& path) override { return read_file(path); }
  json glob(const std::string& pattern) override {
    auto it = globs.find(pattern);
    return it == globs.end() ? json::array() : it->second;
  }
  json exists(const std::string& path) override { return files.contains(path); }
  json is_file(const std::string& path) override { return files.contains(path); }
};

// Passes every call on to `inner` and notes each program run without a time
// limit: a collector's tool that hangs must cost its value, not the inventory.
class TimeLimitCheck : public SystemCalls {
 public:
  explicit TimeLimitCheck(SystemCalls& inner) : inner_(inner) {}
  std::vector<std::string> unlimited;

  std::string platform() const override { return inner_.platform(); }
  json call(std::string_view op, const json& args, const json& kwargs) override {
    if ((op == "command.run" || op == "command.shell") && !timeout_argument(kwargs))
      unlimited.push_back(args.dump());
    return inner_.call(op, args, kwargs);
  }

 private:
  SystemCalls& inner_;
};

}  // namespace holdra::testing
