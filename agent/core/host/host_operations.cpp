// The rows of the operation table every system shares, and the look-up.

#include "core/host/host_operations.h"

#include <fmt/format.h>

#include "core/base/platform.h"
#include "core/base/process.h"

namespace holdra {

namespace {

using namespace host_operations;

json command_json(const CommandResult& result) {
  return json{{"exit_code", result.exit_code}, {"stdout", result.out}, {"stderr", result.err}};
}

Table operations() {
  Table table = {
      {"command.run",
       [](std::string_view op, const json& a, const json& kw) {
         return command_json(execute_command(texts_argument(op, a, 0), timeout_argument(kw)));
       }},
      {"command.shell",
       [](std::string_view op, const json& a, const json& kw) {
         return command_json(execute_shell(text_argument(op, a, 0), timeout_argument(kw)));
       }},
      {"file.read", [](std::string_view op, const json& a, const json&) { return read_file(text_argument(op, a, 0)); }},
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
