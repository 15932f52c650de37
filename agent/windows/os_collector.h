#pragma once
// The operating-system category on Windows: its vocabularies (edition by
// OperatingSystemSKU, language by OSLanguage) and the rules that turn WMI's
// operating-system and processor records into its values. The rules are pure,
// so that they are tested with tables; the collector reads WMI once and
// applies them.

#include <string>

#include <nlohmann/json.hpp>

namespace holdra {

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

}  // namespace holdra
