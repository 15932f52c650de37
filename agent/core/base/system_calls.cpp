#include "core/base/system_calls.h"

#include <fmt/format.h>

#include "core/base/value_guard.h"

namespace holdra {

json update_agent_call(const std::function<json()>& call) {
  try {
    return call();
  } catch (const WmiError& e) {
    throw UpdateAgentError(e.what(), e.hresult());
  }
}

namespace {

json timeout_kwargs(std::optional<std::chrono::milliseconds> timeout) {
  json kwargs = json::object();
  if (timeout) kwargs["timeout_ms"] = timeout->count();
  return kwargs;
}

[[noreturn]] void bad_argument(std::string_view operation, std::size_t index, std::string_view wanted) {
  throw HoldraError(fmt::format("{}: argument {} is not {}", operation, index, wanted));
}

const json& argument(std::string_view operation, const json& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) bad_argument(operation, index, "given");
  return args[index];
}

}  // namespace

std::string text_argument(std::string_view operation, const json& args, std::size_t index) {
  const json& value = argument(operation, args, index);
  if (!value.is_string()) bad_argument(operation, index, "a text");
  return value.get<std::string>();
}

std::vector<std::string> texts_argument(std::string_view operation, const json& args, std::size_t index) {
  const json& value = argument(operation, args, index);
  if (!value.is_array() || value.empty()) bad_argument(operation, index, "a list of texts");
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) bad_argument(operation, index, "a list of texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::int64_t integer_argument(std::string_view operation, const json& args, std::size_t index) {
  const json& value = argument(operation, args, index);
  if (!value.is_number_integer()) bad_argument(operation, index, "an integer");
  return value.get<std::int64_t>();
}

std::optional<std::chrono::milliseconds> timeout_argument(const json& kwargs) {
  if (!kwargs.is_object()) return std::nullopt;
  auto found = kwargs.find("timeout_ms");
  if (found == kwargs.end() || !found->is_number_integer()) return std::nullopt;
  return std::chrono::milliseconds(found->get<std::int64_t>());
}

json CommonCalls::run_command(const std::vector<std::string>& argv,
                              std::optional<std::chrono::milliseconds> timeout) const {
  return call("command.run", json::array({argv}), timeout_kwargs(timeout));
}

json CommonCalls::run_shell(const std::string& command_line, std::optional<std::chrono::milliseconds> timeout) const {
  return call("command.shell", json::array({command_line}), timeout_kwargs(timeout));
}

json CommonCalls::read_file(const std::string& path) const { return call("file.read", json::array({path})); }
json CommonCalls::read_user_file(const std::string& path) const {
  return call("file.read_user", json::array({path}));
}
json CommonCalls::glob(const std::string& pattern) const { return call("path.glob", json::array({pattern})); }
json CommonCalls::exists(const std::string& path) const { return call("file.exists", json::array({path})); }
json CommonCalls::is_file(const std::string& path) const { return call("file.is_file", json::array({path})); }
json CommonCalls::is_dir(const std::string& path) const { return call("file.is_dir", json::array({path})); }
json CommonCalls::stat(const std::string& path) const { return call("file.stat", json::array({path})); }
json CommonCalls::read_link(const std::string& path) const { return call("file.readlink", json::array({path})); }
json CommonCalls::hostname() const { return call("host.name", json::array()); }
json CommonCalls::fqdn() const { return call("host.fqdn", json::array()); }
json CommonCalls::interface_addresses() const { return call("network.interfaces", json::array()); }

json LinuxCalls::all_users() const { return call("users.all", json::array()); }
json LinuxCalls::all_groups() const { return call("groups.all", json::array()); }
json LinuxCalls::group_by_id(std::int64_t gid) const { return call("groups.by_id", json::array({gid})); }
json LinuxCalls::interface_ipv4_address(const std::string& interface) const {
  return call("network.ipv4_address", json::array({interface}));
}
json LinuxCalls::interface_ipv4_netmask(const std::string& interface) const {
  return call("network.ipv4_netmask", json::array({interface}));
}
json LinuxCalls::uname() const { return call("host.uname", json::array()); }
json LinuxCalls::login_user() const { return call("users.current", json::array()); }
json LinuxCalls::locale_language() const { return call("process.language", json::array()); }
json LinuxCalls::logged_in_users() const { return call("users.logged_in", json::array()); }

json WindowsCalls::computer_name() const { return call("host.computer_name", json::array()); }

namespace {

json with_path_kwargs(bool with_path) {
  json kwargs = json::object();
  if (with_path) kwargs["with_path"] = true;
  return kwargs;
}

}  // namespace

json WindowsCalls::wmi_query(const std::string& wmi_namespace, const std::string& class_name, const json& fields,
                             const json& filters, bool with_path) const {
  return call("wmi.query", json::array({wmi_namespace, class_name, fields, filters}), with_path_kwargs(with_path));
}
json WindowsCalls::wmi_wql(const std::string& wmi_namespace, const std::string& query, const json& fields,
                           bool with_path) const {
  return call("wmi.wql", json::array({wmi_namespace, query, fields}), with_path_kwargs(with_path));
}
json WindowsCalls::wmi_get_object(const std::string& wmi_namespace, const std::string& path,
                                  const json& fields) const {
  return call("wmi.get_object", json::array({wmi_namespace, path, fields}));
}
json WindowsCalls::service_status(const std::string& name) const {
  return call("service.status", json::array({name}));
}
json WindowsCalls::service_info(const std::string& name) const {
  return call("service.info", json::array({name}));
}
json WindowsCalls::environment_variable(const std::string& name) const {
  return call("win32.environment_variable", json::array({name}));
}
json WindowsCalls::file_version(const std::string& path) const {
  return call("win32.file_version", json::array({path}));
}
json WindowsCalls::long_path_name(const std::string& path) const {
  return call("win32.long_path", json::array({path}));
}
json WindowsCalls::registry_open(const std::string& hive, const std::string& path) const {
  return call("registry.open", json::array({hive, path}));
}
json WindowsCalls::registry_subkeys(const std::string& hive, const std::string& path) const {
  return call("registry.subkeys", json::array({hive, path}));
}
json WindowsCalls::registry_values(const std::string& hive, const std::string& path,
                                   const std::vector<std::string>& names) const {
  return call("registry.values", json::array({hive, path, names}));
}
json WindowsCalls::memory_status() const { return call("win32.memory_status", json::array()); }
json WindowsCalls::local_groups() const { return call("net.local_groups", json::array()); }
json WindowsCalls::local_group_members(const std::string& group) const {
  return call("net.local_group_members", json::array({group}));
}
json WindowsCalls::resolve_ipv4(const std::string& host) const { return call("net.resolve_ipv4", json::array({host})); }
json WindowsCalls::best_interface(const std::string& ipv4) const {
  return call("net.best_interface", json::array({ipv4}));
}
json WindowsCalls::enable_firmware_privileges() const { return call("firmware.enable_privileges", json::array()); }
json WindowsCalls::firmware_variable(const std::string& name, const std::string& guid) const {
  return call("firmware.variable", json::array({name, guid}));
}
json WindowsCalls::disable_fs_redirection() const { return call("fs_redirection.disable", json::array()); }
json WindowsCalls::revert_fs_redirection(const json& old_value) const {
  return call("fs_redirection.revert", json::array({old_value}));
}
json WindowsCalls::default_routes() const { return call("net.default_routes", json::array()); }
json WindowsCalls::wua_search(const std::string& criteria) const {
  return update_agent_call([&] { return call("wua.search", json::array({criteria})); });
}
json WindowsCalls::wua_history() const {
  return update_agent_call([&] { return call("wua.history", json::array()); });
}
json WindowsCalls::wua_last_search_success_date() const {
  return update_agent_call([&] { return call("wua.last_search_success_date", json::array()); });
}
json WindowsCalls::service_list() const { return call("service.list", json::array()); }
json WindowsCalls::connections() const { return call("net.connections", json::array()); }
json WindowsCalls::process_names() const { return call("process.names", json::array()); }
json WindowsCalls::pdh_english_counter(const std::string& path) const {
  return call("pdh.english_counter", json::array({path}));
}
json WindowsCalls::tick_count() const { return call("win32.tick_count", json::array()); }
json WindowsCalls::code_pages() const { return call("win32.code_pages", json::array()); }
json WindowsCalls::event_log_read(const json& server, const std::string& log_type) const {
  return call("eventlog.read_newest", json::array({server, log_type}));
}

}  // namespace holdra

namespace holdra {

json MacCalls::run_pipeline(const std::vector<std::vector<std::string>>& stages, const json& environment) const {
  json kwargs = json::object();
  if (environment.is_object() && !environment.empty()) kwargs["environment"] = environment;
  return call("command.pipeline", json::array({stages}), std::move(kwargs));
}
json MacCalls::uname() const { return call("host.uname", json::array()); }
json MacCalls::memory() const { return call("host.memory", json::array()); }
json MacCalls::mounted_file_systems() const { return call("disk.partitions", json::array()); }
json MacCalls::uptime() const { return call("host.uptime", json::array()); }
json MacCalls::logged_in_users() const { return call("users.logged_in", json::array()); }
json MacCalls::console_user() const { return call("users.console", json::array()); }
json MacCalls::product_version() const { return call("host.product_version", json::array()); }
json MacCalls::processes() const { return call("process.list", json::array()); }
json MacCalls::environment_variable(const std::string& name) const {
  return call("process.environment_variable", json::array({name}));
}

}  // namespace holdra
