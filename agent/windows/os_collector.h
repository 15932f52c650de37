#pragma once
// The operating-system category on Windows: its vocabularies (edition by
// OperatingSystemSKU, language by OSLanguage) and the rules that turn WMI's
// operating-system and processor records into its values. The rules are pure,
// so that they are tested with tables; the collector reads WMI once and
// applies them.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/inventory/collector.h"
#include "windows/registry.h"
#include "windows/system_queries.h"
#include "windows/wmi.h"

namespace holdra {

class HoldraConfig;

using json = nlohmann::ordered_json;

// The domain roles of Win32_ComputerSystem.DomainRole.
inline constexpr int STANDALONE_WORKSTATION = 0;
inline constexpr int MEMBER_WORKSTATION = 1;
inline constexpr int STANDALONE_SERVER = 2;
inline constexpr int MEMBER_SERVER = 3;
inline constexpr int BACKUP_DOMAIN_CONTROLLER = 4;
inline constexpr int PRIMARY_DOMAIN_CONTROLLER = 5;

// The edition name of an OperatingSystemSKU code (a number or its decimal
// text); "Unknown" for a code the table lacks and for anything else.
std::string windows_edition_name(const json& sku);
// The language name of an OSLanguage code, the same way.
std::string windows_language_name(const json& language);

// "64" or "32": from OSArchitecture when the operating-system record has a
// value for it (exactly "64-bit" is 64; a localised text such as "64 bits" is
// not), else from the processor's AddressWidth; "32" without either.
std::string windows_arch_of(const json& operating_system, const json& processor);

// "{name} {arch} {edition} Version: {version} Build: {build} {service pack}",
// each missing part written "None".
std::string windows_full_name(const json& name, const json& arch, const json& edition, const json& version,
                              const json& build, const json& service_pack);

// The "users" list of a local-users map (member name to its groups), in the
// map's order: {"username", "groups"} each.
json windows_users_of(const json& local_users);

// The "operating_system" category on Windows. WMI's operating-system, computer-
// system and processor records are read once, when the collector is made;
// everything else when its probe runs. `config` (may be null) decides the
// directory-account search; `extra_data` may hold "status" ->
// "logged_users_full_info" from the status category.
class WindowsOSCollector : public OSCollector {
 public:
  // Throws HoldraError when WMI works but gives no operating-system or no
  // processor record.
  WindowsOSCollector(SystemCalls& sys, const HoldraConfig* config, json extra_data = json::object());

  void inv_arch();
  void inv_azure_ad_tenant();
  void inv_build();
  void inv_current_user();
  void inv_dns();
  void inv_domain_role();
  void inv_domains();
  void inv_edition();
  void inv_full_name();
  void inv_gateway();
  void inv_groups();
  void inv_hostname();
  void inv_language();
  void inv_name();
  void inv_product_key();
  void inv_serial_number();
  void inv_service_pack();
  void inv_software_licensing();
  void inv_users();
  void inv_version();

  // "Microsoft Windows 10 Pro 64 Professional Edition Version: ... Build: ... None".
  std::string full_name() const;

 private:
  json os_value(std::string_view probe, std::string_view property) const;
  json arch() const;
  json edition() const;
  // The first listed value of `property` of every network adapter that lists one.
  json first_of_each_adapter(std::string_view probe, std::string_view property) const;

  SystemCalls& routed_;
  const HoldraConfig* config_;
  Wmi wmi_;
  RegistryInfo registry_;
  WindowsQueries queries_;
  ValueGuard guard_;
  bool wmi_working_ = false;
  json operating_system_;  // the first record, or null without WMI
  json computer_systems_ = json::array();
  json processor_;  // the first record, or null without WMI
  mutable std::optional<json> network_adapters_;  // read by the first probe that needs them
};

}  // namespace holdra
