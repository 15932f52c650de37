#pragma once
// The operations collectors ask of the operating system, one small named
// operation each, answering JSON. Collectors take a SystemCalls& and never reach
// the system another way, so that the same collector runs on the host
// (HostSystemCalls), records what it asked (RecordedSystemCalls in mode
// "record") and runs again from a recording on any host (mode "replay").
//
// Answers in replay can be null when a call was never recorded: callers run
// inside value guards, which take null as an empty value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

class RemockerCfg;

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  // The platform being collected ("linux", "darwin", "windows"): rules that
  // depend on the platform follow it, not the host.
  virtual std::string platform() const = 0;

  // Runs a program with an argument vector, never through a shell:
  // {"exit_code": n, "stdout": text, "stderr": text}; exit_code is -1 when the
  // program was killed (by a signal or the time limit). Throws HoldraError when
  // the program cannot be started.
  virtual json run_command(const std::vector<std::string>& argv,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // The same for one of the agent's fixed command lines, through /bin/sh -c.
  virtual json run_shell(const std::string& command_line,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  // The whole content of a file as text. Throws FileError.
  virtual json read_file(const std::string& path) = 0;
  // The paths matching a shell pattern, sorted; [] when none matches.
  virtual json glob(const std::string& pattern) = 0;
  // File tests; symbolic links are followed.
  virtual json exists(const std::string& path) = 0;
  virtual json is_file(const std::string& path) = 0;
  virtual json is_dir(const std::string& path) = 0;
  // {"size": bytes, "mtime": seconds since 1970 (with fraction), "mode": st_mode}.
  // Throws FileError.
  virtual json stat(const std::string& path) = 0;
  // The target of a symbolic link. Throws FileError.
  virtual json read_link(const std::string& path) = 0;

  // [{"name", "uid", "gid", "gecos", "home", "shell"}] (no password field).
  virtual json all_users() = 0;
  // [{"name", "gid", "members": [names]}].
  virtual json all_groups() = 0;
  // One group as in all_groups, or null when no group has that id.
  virtual json group_by_id(std::int64_t gid) = 0;

  // One row per address: {"name", "family": "ipv4" | "ipv6" | "link", "address",
  // "netmask", "mac"}; a "link" row's address is the MAC and its netmask null;
  // "mac" is the interface's hardware address on every row, or null.
  virtual json interface_addresses() = 0;

  // The IPv4 address and netmask the kernel holds for one network interface
  // (the SIOCGIFADDR and SIOCGIFNETMASK requests), as dotted quads. Throws
  // HoldraError when the interface has no IPv4 address or cannot be asked.
  virtual json interface_ipv4_address(const std::string& interface) = 0;
  virtual json interface_ipv4_netmask(const std::string& interface) = 0;
  // The kernel's names: {"sysname", "nodename", "release", "version", "machine"},
  // plus "libc", the C library the agent runs on ("glibc2.36"; "" when unknown).
  // Throws HoldraError.
  virtual json uname() = 0;
  // The host's fully qualified domain name as the resolver gives it; the bare
  // host name when the resolver knows no name with a dot.
  virtual json fqdn() = 0;
  // The login name of the user the agent runs as, or null.
  virtual json login_user() = 0;
  // The default locale of the agent's environment as "en_US/UTF-8", or null.
  virtual json locale_language() = 0;
  // The current login sessions (the system's utmp):
  // [{"name", "terminal", "host", "started": seconds since 1970 (with fraction)}].
  virtual json logged_in_users() = 0;
};

// The host's own operating system (POSIX systems).
class HostSystemCalls : public SystemCalls {
 public:
  std::string platform() const override;
  json run_command(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  json run_shell(const std::string& command_line,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  json read_file(const std::string& path) override;
  json glob(const std::string& pattern) override;
  json exists(const std::string& path) override;
  json is_file(const std::string& path) override;
  json is_dir(const std::string& path) override;
  json stat(const std::string& path) override;
  json read_link(const std::string& path) override;
  json all_users() override;
  json all_groups() override;
  json group_by_id(std::int64_t gid) override;
  json interface_addresses() override;
  json interface_ipv4_address(const std::string& interface) override;
  json interface_ipv4_netmask(const std::string& interface) override;
  json uname() override;
  json fqdn() override;
  json login_user() override;
  json locale_language() override;
  json logged_in_users() override;
};

// Routes every operation of `real` through `cfg` under the name
// "<platform>.<operation>", the platform being the configuration's (the host's
// while recording, the recording's in replay):
//   command.run [argv] {"timeout_ms"?}   command.shell [line] {"timeout_ms"?}
//   file.read [path]   path.glob [pattern]   file.exists / file.is_file /
//   file.is_dir / file.stat / file.readlink [path]   users.all []   groups.all []
//   groups.by_id [gid]   network.interfaces []
//   network.ipv4_address [interface]   network.ipv4_netmask [interface]
//   groups.by_id [gid]   network.interfaces []   host.uname []   host.fqdn []
//   users.current []   process.language []   users.logged_in []
// so that a recording reads as the list of what the collectors asked.
class RecordedSystemCalls : public SystemCalls {
 public:
  RecordedSystemCalls(SystemCalls& real, RemockerCfg& cfg) : real_(real), cfg_(cfg) {}

  RemockerCfg& cfg() const { return cfg_; }

  std::string platform() const override;
  json run_command(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  json run_shell(const std::string& command_line,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  json read_file(const std::string& path) override;
  json glob(const std::string& pattern) override;
  json exists(const std::string& path) override;
  json is_file(const std::string& path) override;
  json is_dir(const std::string& path) override;
  json stat(const std::string& path) override;
  json read_link(const std::string& path) override;
  json all_users() override;
  json all_groups() override;
  json group_by_id(std::int64_t gid) override;
  json interface_addresses() override;
  json interface_ipv4_address(const std::string& interface) override;
  json interface_ipv4_netmask(const std::string& interface) override;
  json uname() override;
  json fqdn() override;
  json login_user() override;
  json locale_language() override;
  json logged_in_users() override;

 private:
  json route(const char* operation, json args, json kwargs, const std::function<json()>& real);

  SystemCalls& real_;
  RemockerCfg& cfg_;
};

}  // namespace holdra
