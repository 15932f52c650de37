#pragma once
// The status category on macOS, and the default address of DefaultIpOsx.

#include <optional>
#include <string>
#include <string_view>

#include "core/inventory/collector.h"
#include "osx/osx_tools.h"

namespace holdra {

struct GuardSpec;

// The interface that routes towards the server (or the testing target) and its IPv4 address.
class DefaultIpOsx {
 public:
  explicit DefaultIpOsx(OsxTools tools) : tools_(tools) {}

  // `server_url`: the server's host name; empty: the testing target.
  json get_default_adapter_id(const std::string& server_url);
  json get_default_ip(const std::string& server_url);

 private:
  OsxTools tools_;
};

// The page size vm_stat prints in its first line ("... (page size of 16384
// bytes)"); 4096 when the line does not say.
std::int64_t vm_stat_page_size(std::string_view output);
// Inactive pages times the page size, in MB; nothing when "Pages inactive" is
// missing; throws HoldraError when a number does not parse.
std::optional<std::int64_t> vm_stat_available_mb(std::string_view output);
// The ClientID of a TeamViewer preferences property list, or nothing.
std::optional<std::int64_t> teamviewer_client_id(std::string_view plist);

class OSXStatusCollector : public StatusCollector {
 public:
  // `config` may be null (stand-alone runs): the default address is then looked up towards the testing target.
  OSXStatusCollector(OsxTools tools, const HoldraConfig* config, bool stand_alone, StatusSources sources,
                     json extra_data = json::object());

  void inv_antivirus();
  void inv_default_ip();
  void inv_firewall();
  void inv_logged_users();
  void inv_memory();
  void inv_remote_desktop();
  void inv_uptime();
  void inv_usb();

 private:
  json teamviewer_id();

  OsxTools tools_;
};

}  // namespace holdra
