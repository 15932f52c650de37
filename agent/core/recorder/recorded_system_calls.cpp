#include <fmt/format.h>

#include "core/recorder/remocker.h"
#include "core/recorder/system_calls.h"

namespace holdra {

namespace {

json timeout_kwargs(std::optional<std::chrono::milliseconds> timeout) {
  json kwargs = json::object();
  if (timeout) kwargs["timeout_ms"] = timeout->count();
  return kwargs;
}

}  // namespace

json RecordedSystemCalls::route(const char* operation, json args, json kwargs, const std::function<json()>& real) {
  return cfg_.call(fmt::format("{}.{}", cfg_.platform(), operation), args, kwargs, real);
}

std::string RecordedSystemCalls::platform() const { return cfg_.platform(); }

json RecordedSystemCalls::run_command(const std::vector<std::string>& argv,
                                      std::optional<std::chrono::milliseconds> timeout) {
  return route("command.run", json::array({argv}), timeout_kwargs(timeout),
               [&] { return real_.run_command(argv, timeout); });
}

json RecordedSystemCalls::run_shell(const std::string& command_line, std::optional<std::chrono::milliseconds> timeout) {
  return route("command.shell", json::array({command_line}), timeout_kwargs(timeout),
               [&] { return real_.run_shell(command_line, timeout); });
}

json RecordedSystemCalls::read_file(const std::string& path) {
  return route("file.read", json::array({path}), json::object(), [&] { return real_.read_file(path); });
}

json RecordedSystemCalls::glob(const std::string& pattern) {
  return route("path.glob", json::array({pattern}), json::object(), [&] { return real_.glob(pattern); });
}

json RecordedSystemCalls::exists(const std::string& path) {
  return route("file.exists", json::array({path}), json::object(), [&] { return real_.exists(path); });
}

json RecordedSystemCalls::is_file(const std::string& path) {
  return route("file.is_file", json::array({path}), json::object(), [&] { return real_.is_file(path); });
}

json RecordedSystemCalls::is_dir(const std::string& path) {
  return route("file.is_dir", json::array({path}), json::object(), [&] { return real_.is_dir(path); });
}

json RecordedSystemCalls::stat(const std::string& path) {
  return route("file.stat", json::array({path}), json::object(), [&] { return real_.stat(path); });
}

json RecordedSystemCalls::read_link(const std::string& path) {
  return route("file.readlink", json::array({path}), json::object(), [&] { return real_.read_link(path); });
}

json RecordedSystemCalls::all_users() {
  return route("users.all", json::array(), json::object(), [&] { return real_.all_users(); });
}

json RecordedSystemCalls::all_groups() {
  return route("groups.all", json::array(), json::object(), [&] { return real_.all_groups(); });
}

json RecordedSystemCalls::group_by_id(std::int64_t gid) {
  return route("groups.by_id", json::array({gid}), json::object(), [&] { return real_.group_by_id(gid); });
}

json RecordedSystemCalls::interface_addresses() {
  return route("network.interfaces", json::array(), json::object(), [&] { return real_.interface_addresses(); });
}

json RecordedSystemCalls::interface_ipv4_address(const std::string& interface) {
  return route("network.ipv4_address", json::array({interface}), json::object(),
               [&] { return real_.interface_ipv4_address(interface); });
}

json RecordedSystemCalls::interface_ipv4_netmask(const std::string& interface) {
  return route("network.ipv4_netmask", json::array({interface}), json::object(),
               [&] { return real_.interface_ipv4_netmask(interface); });
}

json RecordedSystemCalls::uname() {
  return route("host.uname", json::array(), json::object(), [&] { return real_.uname(); });
}

json RecordedSystemCalls::fqdn() {
  return route("host.fqdn", json::array(), json::object(), [&] { return real_.fqdn(); });
}

json RecordedSystemCalls::login_user() {
  return route("users.current", json::array(), json::object(), [&] { return real_.login_user(); });
}

json RecordedSystemCalls::locale_language() {
  return route("process.language", json::array(), json::object(), [&] { return real_.locale_language(); });
}

json RecordedSystemCalls::logged_in_users() {
  return route("users.logged_in", json::array(), json::object(), [&] { return real_.logged_in_users(); });
}

}  // namespace holdra
