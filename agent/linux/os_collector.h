#pragma once
// The operating-system category of a Linux computer: the distribution from its
// OS-release file, the kernel, names, groups, name servers and gateways.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/inventory/collector.h"
#include "core/base/system_calls.h"

namespace holdra {

struct GuardSpec;

// The running distribution as three texts, each "" when unknown:
// ("Debian GNU/Linux", "12", "bookworm").
struct OsReleaseTriple {
  std::string name;
  std::string version;
  std::string codename;
  friend bool operator==(const OsReleaseTriple&, const OsReleaseTriple&) = default;
};

// The assignments of an os-release file, values unquoted and unescaped as the
// shell would; comments, blank lines and lines without "=" are skipped.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text);
// NAME, VERSION_ID and the code name: VERSION_CODENAME, else UBUNTU_CODENAME,
// else the name that VERSION gives in parentheses or after a comma ("7 (Core)").
OsReleaseTriple os_release_triple(const std::map<std::string, std::string, std::less<>>& fields);
// The triple of the running system from /etc/os-release, else
// /usr/lib/os-release; three empty texts when neither can be read.
OsReleaseTriple read_os_release_triple(LinuxCalls sys);

// (NAME, VERSION) of an os-release text read strictly: every non-blank line must
// be one key and one value around a single "=" (HoldraError otherwise); values
// lose their double quotes; a key that is absent gives "n/a".
std::pair<std::string, std::string> parse_os_release_name_version(std::string_view text);
// (distribution name, version) from the triple; only when both are empty, from
// /etc/os-release read strictly; ("", "") when that fails.
std::pair<std::string, std::string> get_distro(LinuxCalls sys);

// The name servers of a resolv.conf text, in file order. Throws HoldraError on a
// "nameserver" line that names no server.
json parse_resolv_conf_nameservers(std::string_view text);
// The IPv4 default gateways of a /proc/net/route text, in table order (the
// gateway column is the address in the byte order of the host). Throws
// HoldraError on a line that is not a route.
json parse_route_gateways(std::string_view text);
// [the text after the first dot] of a fully qualified name; [] for a bare name.
json domains_of_fqdn(std::string_view fqdn);

class LinuxOSCollector : public OSCollector {
 public:
  explicit LinuxOSCollector(LinuxCalls sys, json extra_data = json::object());

  void inv_arch();
  void inv_current_user();
  void inv_distribution();
  void inv_dns();
  void inv_domains();
  void inv_full_name();
  void inv_gateway();
  void inv_groups();
  void inv_hostname();
  void inv_kernel();
  void inv_language();
  void inv_name();
  void inv_users();
  void inv_version();

 private:
  json uname_field(const char* name);

  LinuxCalls sys_;
};

}  // namespace holdra
