// The rows of the operation table every system shares, and the look-up.

#include "core/host/host_operations.h"

#include <fmt/format.h>

#include "core/base/platform.h"
#include "core/base/process.h"

namespace holdra {

json host_operations::command_json(const CommandResult& result) {
  return json{{"exit_code", result.exit_code}, {"stdout", result.out}, {"stderr", result.err}};
}

std::vector<std::pair<std::string, std::string>> host_operations::environment_argument(std::string_view operation,
                                                                                       const json& kwargs) {
  std::vector<std::pair<std::string, std::string>> variables;
  if (!kwargs.is_object() || !kwargs.contains("environment")) return variables;
  const json& given = kwargs["environment"];
  if (!given.is_object()) throw HoldraError(fmt::format("{}: the environment is not an object", operation));
  for (const auto& [name, value] : given.items()) {
    if (!value.is_string() || name.empty() || name.find('=') != std::string::npos)
      throw HoldraError(fmt::format("{}: malformed environment variable {}", operation, name));
    variables.emplace_back(name, value.get<std::string>());
  }
  return variables;
}

namespace {

using namespace host_operations;

Table operations() {
  Table table = {
      {"command.run",
       [](std::string_view op, const json& a, const json& kw) {
         return command_json(
             execute_command(texts_argument(op, a, 0), CommandOptions{timeout_argument(kw), environment_argument(op, kw)}));
       }},
      {"command.shell",
       [](std::string_view op, const json& a, const json& kw) {
         return command_json(execute_shell(text_argument(op, a, 0), timeout_argument(kw)));
       }},
      {"file.read", [](std::string_view op, const json& a, const json&) { return read_file(text_argument(op, a, 0)); }},
      {"file.read_user",
       [](std::string_view op, const json& a, const json&) { return read_user(text_argument(op, a, 0)); }},
      {"path.glob", [](std::string_view op, const json& a, const json&) { return glob(text_argument(op, a, 0)); }},
      {"file.exists", [](std::string_view op, const json& a, const json&) { return exists(text_argument(op, a, 0)); }},
      {"file.is_file",
       [](std::string_view op, const json& a, const json&) { return is_file(text_argument(op, a, 0)); }},
      {"file.is_dir", [](std::string_view op, const json& a, const json&) { return is_dir(text_argument(op, a, 0)); }},
      {"file.stat", [](std::string_view op, const json& a, const json&) { return stat(text_argument(op, a, 0)); }},
      {"file.readlink",
       [](std::string_view op, const json& a, const json&) { return read_link(text_argument(op, a, 0)); }},
      {"network.interfaces", [](std::string_view, const json&, const json&) { return interface_addresses(); }},
  };
  table.merge(own_operations());
  return table;
}

}  // namespace

std::string HostSystemCalls::platform() const { return std::string(current_platform()); }

json HostSystemCalls::call(std::string_view operation, const json& args, const json& kwargs) {
  static const Table table = operations();
  auto found = table.find(operation);
  if (found == table.end())
    throw UnknownOperationError(fmt::format("This system does not answer the operation {}", operation));
  return found->second(operation, args, kwargs);
}

}  // namespace holdra
