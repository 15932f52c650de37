#pragma once
// What collectors ask of the operating system travels as one routed call: a
// dotted operation name ("command.run", "file.read", ...), JSON arguments and
// named arguments, and a JSON outcome or a failure. Collectors never reach the
// system another way, so that the same collector runs on the host
// (HostSystemCalls), records what it asked (RecordedSystemCalls in mode
// "record") and runs again from a recording on any host (mode "replay"). Every
// layer that sits between them (the recorder, the per-document tool memo, the
// replay guard of the tests) handles one method and so serves every operation
// alike.
//
// Typed facades over the call (CommonCalls, LinuxCalls) give collectors named
// operations with C++ arguments; they hold a reference and copy freely.
//
// Adding an operation: a method on the platform's facade that builds the
// arguments, and a handler under the same name in the host file of each
// system that answers it (core/host/<system>/). Recordings, replay and the
// memo need nothing.
//
// Answers in replay can be null when a call was never recorded: callers run
// inside value guards, which take null as an empty value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

// An operation name that the host does not answer.
class UnknownOperationError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A failure of the Windows Update Agent's objects, with its HRESULT. The update
// service failing says nothing about WMI, whatever the code: it is never taken
// for WMI being down.
class UpdateAgentError : public HoldraError {
 public:
  UpdateAgentError(std::string message, std::int32_t hresult) : HoldraError(std::move(message)), hresult_(hresult) {}
  std::int32_t hresult() const { return hresult_; }

 private:
  std::int32_t hresult_;
};

// Runs a call to the Windows Update Agent, throwing its COM failures (a
// WmiError, as COM failures are thrown, or as recordings of earlier agents
// hold them) as UpdateAgentError.
json update_agent_call(const std::function<json()>& call);

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  // The platform being collected ("linux", "darwin", "windows"): rules that
  // depend on the platform follow it, not the host.
  virtual std::string platform() const = 0;

  // Performs `operation` (without the platform: "file.read") with positional
  // `args` (a JSON list) and named `kwargs` (a JSON object). Failures are
  // thrown as the operation's own error kinds.
  virtual json call(std::string_view operation, const json& args, const json& kwargs) = 0;
};

// The operations every system answers: programs, files and paths, the host's
// names and its network interfaces.
class CommonCalls {
 public:
  // Implicit, so that a function taking a facade accepts the routed call itself.
  CommonCalls(SystemCalls& calls) : calls_(&calls) {}  // NOLINT(google-explicit-constructor)

  SystemCalls& routed() const { return *calls_; }
  std::string platform() const { return calls_->platform(); }

  // Runs a program with an argument vector, never through a shell:
  // {"exit_code": n, "stdout": text, "stderr": text}; exit_code is -1 when the
  // program was killed (by a signal or the time limit). Throws HoldraError when
  // the program cannot be started.
  json run_command(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The same for one of the agent's fixed command lines, through the system's shell.
  json run_shell(const std::string& command_line,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // The whole content of a file as text. Throws FileError.
  json read_file(const std::string& path) const;
  // The same for a file that an unprivileged user may have made (a tool's
  // configuration, an application's property list): refused with FileError
  // when it is a link, a fifo, a device or larger than USER_FILE_LIMIT.
  json read_user_file(const std::string& path) const;
  // The paths matching a shell pattern, sorted; [] when none matches.
  json glob(const std::string& pattern) const;
  // File tests; symbolic links are followed.
  json exists(const std::string& path) const;
  json is_file(const std::string& path) const;
  json is_dir(const std::string& path) const;
  // {"size": bytes, "mtime": seconds since 1970 (with fraction), "mode": st_mode}.
  // Throws FileError.
  json stat(const std::string& path) const;
  // The target of a symbolic link. Throws FileError.
  json read_link(const std::string& path) const;

  // The host name from the network layer. Throws HoldraError.
  json hostname() const;
  // The host's fully qualified domain name as the resolver gives it; the bare
  // host name when the resolver knows no name with a dot.
  json fqdn() const;
  // One row per address: {"name", "family": "ipv4" | "ipv6" | "link", "address",
  // "netmask", "mac"}; a "link" row's address is the MAC and its netmask null;
  // "mac" is the interface's hardware address on every row, or null.
  json interface_addresses() const;

 protected:
  json call(std::string_view operation, json args, json kwargs = json::object()) const {
    return calls_->call(operation, args, kwargs);
  }

 private:
  SystemCalls* calls_;
};

// The operations of a Linux computer besides the common ones.
class LinuxCalls : public CommonCalls {
 public:
  LinuxCalls(SystemCalls& calls) : CommonCalls(calls) {}  // NOLINT(google-explicit-constructor)

  // [{"name", "uid", "gid", "gecos", "home", "shell"}] (no password field).
  json all_users() const;
  // [{"name", "gid", "members": [names]}].
  json all_groups() const;
  // One group as in all_groups, or null when no group has that id.
  json group_by_id(std::int64_t gid) const;

  // The IPv4 address and netmask the kernel holds for one network interface
  // (the SIOCGIFADDR and SIOCGIFNETMASK requests), as dotted quads. Throws
  // HoldraError when the interface has no IPv4 address or cannot be asked.
  json interface_ipv4_address(const std::string& name) const;
  json interface_ipv4_netmask(const std::string& name) const;
  // The kernel's names: {"sysname", "nodename", "release", "version", "machine"},
  // plus "libc", the C library the agent runs on ("glibc2.36"; "" when unknown).
  // Throws HoldraError.
  json uname() const;
  // The login name of the user the agent runs as, or null.
  json login_user() const;
  // The default locale of the agent's environment as "en_US/UTF-8", or null.
  json locale_language() const;
  // The current login sessions (the system's utmp):
  // [{"name", "terminal", "host", "started": seconds since 1970 (with fraction)}].
  json logged_in_users() const;
};

// The operations of a macOS computer besides the common ones.
class MacCalls : public CommonCalls {
 public:
  MacCalls(SystemCalls& calls) : CommonCalls(calls) {}  // NOLINT(google-explicit-constructor)

  // Programs started directly (no shell), each one's standard output feeding
  // the next one's standard input: {"exit_code", "stdout"} of the last one and
  // "stderr" of them all. `environment` (an object of texts) is set in the
  // children alone. Throws HoldraError when a program cannot be started.
  json run_pipeline(const std::vector<std::vector<std::string>>& stages,
                    const json& environment = json::object()) const;
  // The kernel's names, as LinuxCalls::uname gives them.
  json uname() const;
  // The physical memory: {"total": bytes, "available": bytes}. Throws HoldraError.
  json memory() const;
  // Every mounted file system: [{"device", "mountpoint", "fstype", "total":
  // bytes, "free": bytes}]; a file system whose sizes cannot be read has 0.
  json mounted_file_systems() const;
  // Seconds since the system started. Throws HoldraError.
  json uptime() const;
  // The current login sessions, as LinuxCalls::logged_in_users gives them.
  json logged_in_users() const;
  // The user logged in at the console (the system configuration store), or
  // null. Throws HoldraError when the store cannot be asked.
  json console_user() const;
  // The operating system's product version as the platform reports it
  // ("14.2.1"; "10.16" under the compatibility setting). Throws HoldraError.
  json product_version() const;
  // A variable of the agent's environment, or null when it is not set.
  json environment_variable(const std::string& name) const;
  // The processes: [{"pid", "name", "status" ("running", "sleeping", "zombie",
  // ...), "exe" (the executable's path, "" when unknown), "cmdline" (the
  // arguments, [] when unknown)}]. Throws HoldraError.
  json processes() const;
};

// The operations of a Windows computer besides the common ones.
class WindowsCalls : public CommonCalls {
 public:
  WindowsCalls(SystemCalls& calls) : CommonCalls(calls) {}  // NOLINT(google-explicit-constructor)

  // The NetBIOS computer name (GetComputerName). Throws HoldraError.
  json computer_name() const;

  // WMI. A record maps property names (case as the class spells them) to values
  // in the form the scripting interface gives: text, booleans, integers (64-bit
  // ones as decimal text), floating-point numbers, lists, CIM datetimes as text,
  // null for a property without a value or one that cannot be read; a
  // reference property holds the object path of the instance it names.
  // `fields`: null for every property of the class, or a list of names, of
  // which those the class defines (matched exactly) are in the record and the
  // others absent. With `with_path` each record also holds its object path
  // under "__PATH". Failures are thrown as WmiError with the HRESULT.
  //
  // The instances of a class in a namespace ("root\cimv2") whose properties
  // equal every filter value (an object of name: text, integer or boolean),
  // in enumeration order.
  json wmi_query(const std::string& wmi_namespace, const std::string& class_name, const json& fields,
                 const json& filters, bool with_path = false) const;
  // The rows of a WQL query ("SELECT ...", "ASSOCIATORS OF {path} ...").
  json wmi_wql(const std::string& wmi_namespace, const std::string& query, const json& fields,
               bool with_path = false) const;
  // The instance an object path names.
  json wmi_get_object(const std::string& wmi_namespace, const std::string& path, const json& fields) const;

  // The state of a service as the service manager tells it ("SERVICE_RUNNING",
  // "SERVICE_STOPPED", ...). Throws HoldraError when it cannot be asked.
  json service_status(const std::string& name) const;
  // One service as the service manager describes it: {"name", "display_name",
  // "path" (the binary path), "username", "start_type" ("automatic", "manual",
  // "disabled", "boot", "system"), "pid" (0 when it does not run), "status"
  // ("running", "stopped", "start_pending", "stop_pending", "continue_pending",
  // "pause_pending", "paused"), "description"}. Throws HoldraError when the
  // service does not exist or cannot be asked.
  json service_info(const std::string& name) const;
  // A variable of the agent's environment, or null when it is not set.
  json environment_variable(const std::string& name) const;
  // "a.b.c.d" from the root block of a file's version resource. Throws
  // HoldraError when the file has none or cannot be read.
  json file_version(const std::string& path) const;
  // The long form of a path (GetLongPathName). Throws HoldraError.
  json long_path_name(const std::string& path) const;

  // The registry, in the 64-bit view, read-only. `hive` is "HKEY_LOCAL_MACHINE"
  // or "HKEY_USERS"; `path` is relative to it. Each throws HoldraError (with
  // the system's message) when the key cannot be opened.
  // true when the key opens.
  json registry_open(const std::string& hive, const std::string& path) const;
  // The names of the direct subkeys, in the registry's listing order.
  json registry_subkeys(const std::string& hive, const std::string& path) const;
  // One entry per requested name: {"type": "REG_SZ", "value": ...} with the
  // value in its type's form (REG_SZ and REG_EXPAND_SZ text, unexpanded;
  // REG_DWORD and REG_QWORD integers; REG_MULTI_SZ a list of texts; REG_BINARY
  // and every other type bytes), or {"error": text, "code": n} when the value
  // cannot be read.
  json registry_values(const std::string& hive, const std::string& path, const std::vector<std::string>& names) const;

  // GlobalMemoryStatusEx: {"total_phys": bytes, "avail_phys": bytes}. Throws HoldraError.
  json memory_status() const;
  // The local groups' names (NetLocalGroupEnum, level 0), and the members of
  // one as "domain\\name" (NetLocalGroupGetMembers, level 3), in the system's
  // order. Throw HoldraError with the status.
  json local_groups() const;
  json local_group_members(const std::string& group) const;
  // The first IPv4 address a host name resolves to, or null.
  json resolve_ipv4(const std::string& host) const;
  // The index of the interface Windows would use towards an IPv4 address
  // (GetBestInterface). Throws HoldraError.
  json best_interface(const std::string& ipv4) const;
  // The default IPv4 routes (destination 0.0.0.0/0) of the routing table, in
  // its order: [{"interface" (its alias, the "name" of interface_addresses),
  // "interface_index", "gateway", "metric" (the route's metric plus its
  // interface's, the metric Windows compares)}]; [] without a default route.
  // Throws HoldraError when the table cannot be read.
  json default_routes() const;
  // Enables the system-environment privilege in the agent's process token
  // (it stays enabled for the process). Throws HoldraError.
  json enable_firmware_privileges() const;
  // One read of a firmware variable into a 1-byte buffer, with the thread's
  // last error cleared before and read right after that call and nothing in
  // between: {"buffer": [byte], "length": n, "last_error": n}.
  json firmware_variable(const std::string& name, const std::string& guid) const;
  // File-system redirection of the calling thread: disable gives the value to
  // revert with, or throws HoldraError when it cannot be disabled.
  json disable_fs_redirection() const;
  json revert_fs_redirection(const json& old_value) const;
  // The Windows Update Agent: the updates a search finds ({"Title",
  // "Installed", "KBArticleIDs" (numbers as texts), "Present",
  // "RebootRequired", "IsHidden"}), the whole history ({"HResult", "Title",
  // "Date": "%Y%m%d-%H%M%S"}) and the last successful search's time
  // ("%Y%m%d-%H%M%S"). Failures are thrown as UpdateAgentError.
  json wua_search(const std::string& criteria) const;
  json wua_history() const;
  json wua_last_search_success_date() const;

  // Every Windows service the service manager lists, in its order, each in the
  // form of service_info. Throws HoldraError when the manager cannot be asked.
  json service_list() const;
  // The TCP and UDP endpoints of IPv4 and IPv6, with their owning process:
  // [{"protocol": "tcp" | "udp", "family": "ipv4" | "ipv6", "local_address",
  // "local_port", "remote_address" (null for UDP), "remote_port" (null for
  // UDP), "state" (TCP: "listen", "established", "syn_sent", "syn_received",
  // "fin_wait1", "fin_wait2", "close_wait", "closing", "last_ack",
  // "time_wait", "delete_tcb", "closed"; UDP: "none"), "pid"}]. Throws HoldraError.
  json connections() const;
  // The running processes from one snapshot, in its order: [{"pid", "name"
  // (the executable's name, "svchost.exe")}], those the agent may not open
  // included. Throws HoldraError.
  json process_names() const;
  // A performance counter added by its English path ("\\System\\System Up Time"),
  // collected once and read as a long integer without scaling. Throws HoldraError.
  json pdh_english_counter(const std::string& path) const;
  // Milliseconds since the system started (GetTickCount64).
  json tick_count() const;
  // The code pages of the system: {"oem": n, "ansi": n}.
  json code_pages() const;
  // One backward, sequential read of a log's newest records (`server` null:
  // this computer): [{"id", "time": "%Y-%m-%d %H:%M:%S" (UTC), "entrytype",
  // "source", "message"}], the message formatted from the source's message
  // files, or a fallback text naming the event and its inserts. Throws
  // HoldraError when the log cannot be opened or read.
  json event_log_read(const json& server, const std::string& log_type) const;
};

// The host's own operating system: each operation name is answered by a
// handler of the host file chosen for this target (core/host/<system>/).
class HostSystemCalls : public SystemCalls {
 public:
  std::string platform() const override;
  json call(std::string_view operation, const json& args, const json& kwargs) override;
};

// The positional argument `index` of a call as text, a list of texts or an
// integer; throws HoldraError naming the operation when it is not one.
std::string text_argument(std::string_view operation, const json& args, std::size_t index);
std::vector<std::string> texts_argument(std::string_view operation, const json& args, std::size_t index);
std::int64_t integer_argument(std::string_view operation, const json& args, std::size_t index);
// The "timeout_ms" named argument, when given.
std::optional<std::chrono::milliseconds> timeout_argument(const json& kwargs);

}  // namespace holdra
