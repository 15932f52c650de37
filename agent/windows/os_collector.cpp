#include "windows/os_collector.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/identity.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "windows/status_collector.h"
#include "windows/system_queries.h"

namespace holdra {

namespace {

struct Name {
  std::int64_t code;
  std::string_view text;
};

constexpr Name WINDOWS_EDITIONS[] = {
    {0, "Unknown"},
    {1, "Ultimate Edition"},
    {2, "Home Basic Edition"},
    {3, "Home Premium Edition"},
    {4, "Enterprise Edition"},
    {5, "Home Basic N Edition"},
    {6, "Business Edition"},
    {7, "Standard Server Edition"},
    {8, "Datacenter Server Edition"},
    {9, "Small Business Server Edition"},
    {10, "Enterprise Server Edition"},
    {11, "Starter Edition"},
    {12, "Datacenter Server Core Edition"},
    {13, "Standard Server Core Edition"},
    {14, "Enterprise Server Core Edition"},
    {15, "Enterprise Server IA64 Edition"},
    {16, "Business N Edition"},
    {17, "Web Server (full installation) Edition"},
    {18, "Cluster Server Edition"},
    {19, "Home Server Edition"},
    {20, "Storage Express Server Edition"},
    {21, "Storage Standard Server Edition"},
    {22, "Storage Workgroup Server Edition"},
    {23, "Storage Enterprise Server Edition"},
    {24, "Server For Small Business Edition"},
    {25, "Small Business Server Premium Edition"},
    {26, "Home Premium N Edition"},
    {27, "Enterprise N Edition"},
    {28, "Ultimate N Edition"},
    {29, "Web Server (core installation) Edition"},
    {30, "Essential Business Edition"},
    {31, "Essential Business Edition"},
    {32, "Essential Business Edition"},
    {33, "Server Foundation Edition"},
    {34, "Home Server Edition"},
    {35, "Server 2008 without Hyper-V for Windows Essential Server Solutions Edition"},
    {36, "Server Standard without Hyper-V Edition"},
    {37, "Server Datacenter without Hyper-V Edition"},
    {38, "Server Enterprise without Hyper-V Edition"},
    {39, "Server Datacenter without Hyper-V Edition"},
    {40, "Server Standard without Hyper-V Edition"},
    {41, "Server Enterprise without Hyper-V Edition"},
    {42, "Microsoft Hyper-V Server Edition"},
    {43, "Storage Server Express Edition"},
    {44, "Storage Server Standard Edition"},
    {45, "Storage Server Workgroup Edition"},
    {46, "Storage Server Enterprise Edition"},
    {47, "Starter N Edition"},
    {48, "Professional Edition"},
    {49, "Professional N Edition"},
    {50, "Small Business Server 2011 Essentials Edition"},
    {51, "Server For SB Solutions Edition"},
    {52, "Server Solutions Premium Edition"},
    {53, "Server Solutions Premium Edition"},
    {54, "Server For SB Solutions EM Edition"},
    {55, "Server For SB Solutions EM Edition"},
    {56, "MultiPoint Server Edition"},
    {59, "Essential Server Solution Management Edition"},
    {60, "Essential Server Solution Additional Edition"},
    {61, "Essential Server Solution Management SVC Edition"},
    {62, "Essential Server Solution Additional SVC Edition"},
    {63, "Small Business Server Premium Edition"},
    {64, "Server Hyper Core V Edition"},
    {66, "Starter E Edition"},
    {67, "Home Basic E Edition"},
    {68, "Home Premium E Edition"},
    {69, "Professional E Edition"},
    {70, "Enterprise E Edition"},
    {71, "Ultimate E Edition"},
    {72, "Server Enterprise Evaluation Edition"},
    {76, "MultiPoint Server Standard Edition"},
    {77, "MultiPoint Server Premium Edition"},
    {79, "Server Standard Evaluation Edition"},
    {80, "Server Datacenter Evaluation Edition"},
    {84, "Enterprise N Evaluation Edition"},
    {95, "Storage Server Workgroup Evaluation Edition"},
    {96, "Storage Server Standard Evaluation Edition"},
    {98, "Home N Edition"},
    {99, "Home China Edition"},
    {100, "Single Language Edition"},
    {101, "Home Edition"},
    {103, "Professional with Media Center Edition"},
    {104, "Mobile"},
    {121, "Education Edition"},
    {122, "Education N"},
    {123, "IoT Core"},
    {125, "Enterprise 2015 LTSB"},
    {126, "Enterprise 2015 LTSB N"},
    {129, "Enterprise 2015 LTSB Evaluation"},
    {130, "Enterprise 2015 LTSB N Evaluation"},
    {131, "IoT Core Commercial"},
    {133, "Mobile Enterprise"},};

// Language and region are separated by an en dash.
constexpr Name LANGUAGE_DICT[] = {
    {1, "Arabic"},
    {4, "Chinese (Simplified)– China"},
    {9, "English"},
    {1025, "Arabic – Saudi Arabia"},
    {1026, "Bulgarian"},
    {1027, "Catalan"},
    {1028, "Chinese (Traditional) – Taiwan"},
    {1029, "Czech"},
    {1030, "Danish"},
    {1031, "German – Germany"},
    {1032, "Greek"},
    {1033, "English – United States"},
    {1034, "Spanish – Traditional Sort"},
    {1035, "Finnish"},
    {1036, "French – France"},
    {1037, "Hebrew"},
    {1038, "Hungarian"},
    {1039, "Icelandic"},
    {1040, "Italian – Italy"},
    {1041, "Japanese"},
    {1042, "Korean"},
    {1043, "Dutch – Netherlands"},
    {1044, "Norwegian – Bokmal"},
    {1045, "Polish"},
    {1046, "Portuguese – Brazil"},
    {1047, "Rhaeto-Romanic"},
    {1048, "Romanian"},
    {1049, "Russian"},
    {1050, "Croatian"},
    {1051, "Slovak"},
    {1052, "Albanian"},
    {1053, "Swedish"},
    {1054, "Thai"},
    {1055, "Turkish"},
    {1056, "Urdu"},
    {1057, "Indonesian"},
    {1058, "Ukrainian"},
    {1059, "Belarusian"},
    {1060, "Slovenian"},
    {1061, "Estonian"},
    {1062, "Latvian"},
    {1063, "Lithuanian"},
    {1065, "Persian"},
    {1066, "Vietnamese"},
    {1069, "Basque (Basque)"},
    {1070, "Serbian"},
    {1071, "Macedonian (Macedonia (FYROM))"},
    {1072, "Sutu"},
    {1073, "Tsonga"},
    {1074, "Tswana"},
    {1076, "Xhosa"},
    {1077, "Zulu"},
    {1078, "Afrikaans"},
    {1080, "Faeroese"},
    {1081, "Hindi"},
    {1082, "Maltese"},
    {1084, "Scottish Gaelic (United Kingdom)"},
    {1085, "Yiddish"},
    {1086, "Malay – Malaysia"},
    {2049, "Arabic – Iraq"},
    {2052, "Chinese (Simplified) – PRC"},
    {2055, "German – Switzerland"},
    {2057, "English – United Kingdom"},
    {2058, "Spanish – Mexico"},
    {2060, "French – Belgium"},
    {2064, "Italian – Switzerland"},
    {2067, "Dutch – Belgium"},
    {2068, "Norwegian – Nynorsk"},
    {2070, "Portuguese – Portugal"},
    {2072, "Romanian – Moldova"},
    {2073, "Russian – Moldova"},
    {2074, "Serbian – Latin"},
    {2077, "Swedish – Finland"},
    {3073, "Arabic – Egypt"},
    {3076, "Chinese (Traditional) – Hong Kong SAR"},
    {3079, "German – Austria"},
    {3081, "English – Australia"},
    {3082, "Spanish – International Sort"},
    {3084, "French – Canada"},
    {3098, "Serbian – Cyrillic"},
    {4097, "Arabic – Libya"},
    {4100, "Chinese (Simplified) – Singapore"},
    {4103, "German – Luxembourg"},
    {4105, "English – Canada"},
    {4106, "Spanish – Guatemala"},
    {4108, "French – Switzerland"},
    {5121, "Arabic – Algeria"},
    {5127, "German – Liechtenstein"},
    {5129, "English – New Zealand"},
    {5130, "Spanish – Costa Rica"},
    {5132, "French – Luxembourg"},
    {6145, "Arabic – Morocco"},
    {6153, "English – Ireland"},
    {6154, "Spanish – Panama"},
    {7169, "Arabic – Tunisia"},
    {7177, "English – South Africa"},
    {7178, "Spanish – Dominican Republic"},
    {8193, "Arabic – Oman"},
    {8201, "English – Jamaica"},
    {8202, "Spanish – Venezuela"},
    {9217, "Arabic – Yemen"},
    {9226, "Spanish – Colombia"},
    {10241, "Arabic – Syria"},
    {10249, "English – Belize"},
    {10250, "Spanish – Peru"},
    {11265, "Arabic – Jordan"},
    {11273, "English – Trinidad"},
    {11274, "Spanish – Argentina"},
    {12289, "Arabic – Lebanon"},
    {12298, "Spanish – Ecuador"},
    {13313, "Arabic – Kuwait"},
    {13322, "Spanish – Chile"},
    {14337, "Arabic – U.A.E."},
    {14346, "Spanish – Uruguay"},
    {15361, "Arabic – Bahrain"},
    {15370, "Spanish – Paraguay"},
    {16385, "Arabic – Qatar"},
    {16394, "Spanish – Bolivia"},
    {17418, "Spanish – El Salvador"},
    {18442, "Spanish – Honduras"},
    {19466, "Spanish – Nicaragua"},
    {20490, "Spanish – Puerto Rico"},};

template <std::size_t N>
std::string name_of(const Name (&table)[N], const json& code) {
  const std::optional<std::int64_t> number = code.is_boolean() ? std::nullopt : wmi_integer(code);
  if (number) {
    for (const auto& entry : table)
      if (entry.code == *number) return std::string(entry.text);
  }
  return std::string(UNKNOWN);
}

// WMI texts may end in blanks ("Microsoft Windows 10 Pro "): each part is
// trimmed where the name is composed, and a blank one counts as none.
std::string part_text(const json& value) {
  if (value.is_string()) {
    const std::string_view text = strip(std::string_view(value.get_ref<const std::string&>()));
    if (!text.empty()) return std::string(text);
  } else if (!value.is_null()) {
    return value.dump();
  }
  return "None";
}

}  // namespace

std::string windows_edition_name(const json& sku) { return name_of(WINDOWS_EDITIONS, sku); }

std::string windows_language_name(const json& language) { return name_of(LANGUAGE_DICT, language); }

std::string windows_arch_of(const json& operating_system, const json& processor) {
  if (operating_system.is_object() && !operating_system.value("OSArchitecture", json()).is_null())
    return operating_system["OSArchitecture"] == "64-bit" ? "64" : "32";
  if (processor.is_object()) {
    const auto width = wmi_integer(processor.value("AddressWidth", json()));
    if (width && *width == 64) return "64";
  }
  return "32";
}

std::string windows_full_name(const json& name, const json& arch, const json& edition, const json& version,
                              const json& build, const json& service_pack) {
  return fmt::format("{} {} {} Version: {} Build: {} {}", part_text(name), part_text(arch), part_text(edition),
                     part_text(version), part_text(build), part_text(service_pack));
}

json windows_users_of(const json& local_users) {
  json users = json::array();
  if (!local_users.is_object()) return users;
  for (const auto& [member, groups] : local_users.items())
    users.push_back({{"username", member}, {"groups", groups.is_array() ? groups : json::array()}});
  return users;
}

// ---- The collector ----------------------------------------------------------------

namespace {

const GuardSpec TEXT{{Kind::Text}};
const GuardSpec LIST_OR_EMPTY{{Kind::List}, true};
const GuardSpec MAP_OR_EMPTY{{Kind::Map}, true};

Logger& os_log() {
  static Logger& logger = *get_logger("windows_os");
  return logger;
}

const json OPERATING_SYSTEM_FIELDS = {"CSDVersion", "OperatingSystemSKU", "BuildNumber", "OSArchitecture",
                                      "Version",    "Caption",            "OSLanguage"};

json first_record(const json& records) {
  return records.is_array() && !records.empty() && records.front().is_object() ? records.front() : json(nullptr);
}

}  // namespace

WindowsOSCollector::WindowsOSCollector(SystemCalls& sys, const HoldraConfig* config, json extra_data)
    : OSCollector(std::move(extra_data)),
      routed_(sys),
      config_(config),
      wmi_(sys),
      registry_(sys),
      queries_(sys),
      guard_(os_log(), sys.platform() == WINDOWS_PLATFORM) {
  wmi_working_ = wmi_.is_working();
  if (wmi_working_) {
    operating_system_ = first_record(wmi_.info(wmi_classes::OperatingSystem, OPERATING_SYSTEM_FIELDS));
    if (operating_system_.is_null()) throw HoldraError("WMI gave no Win32_OperatingSystem record");
    for (const auto& system : wmi_.info(wmi_classes::ComputerSystem, json::array({"UserName", "Domain"})))
      if (system.is_object()) computer_systems_.push_back(system);
    processor_ = first_record(wmi_.info(wmi_classes::Processors, json::array({"AddressWidth"})));
    if (processor_.is_null()) throw HoldraError("WMI gave no Win32_Processor record");
  }
  provide("inv_arch", [this] { inv_arch(); });
  provide("inv_azure_ad_tenant", [this] { inv_azure_ad_tenant(); });
  provide("inv_build", [this] { inv_build(); });
  provide("inv_current_user", [this] { inv_current_user(); });
  provide("inv_dns", [this] { inv_dns(); });
  provide("inv_domain_role", [this] { inv_domain_role(); });
  provide("inv_domains", [this] { inv_domains(); });
  provide("inv_edition", [this] { inv_edition(); });
  provide("inv_full_name", [this] { inv_full_name(); });
  provide("inv_gateway", [this] { inv_gateway(); });
  provide("inv_groups", [this] { inv_groups(); });
  provide("inv_hostname", [this] { inv_hostname(); });
  provide("inv_language", [this] { inv_language(); });
  provide("inv_name", [this] { inv_name(); });
  provide("inv_product_key", [this] { inv_product_key(); });
  provide("inv_serial_number", [this] { inv_serial_number(); });
  provide("inv_service_pack", [this] { inv_service_pack(); });
  provide("inv_software_licensing", [this] { inv_software_licensing(); });
  provide("inv_users", [this] { inv_users(); });
  provide("inv_version", [this] { inv_version(); });
}

json WindowsOSCollector::os_value(std::string_view probe, std::string_view property) const {
  return guard_.run(probe, TEXT, [&] { return record_field(operating_system_, property); });
}

json WindowsOSCollector::arch() const {
  return guard_.run("inv_arch", TEXT, [&] { return windows_arch_of(operating_system_, processor_); });
}

json WindowsOSCollector::edition() const {
  return guard_.run("inv_edition", TEXT,
                    [&] { return windows_edition_name(record_field(operating_system_, "OperatingSystemSKU")); });
}

json WindowsOSCollector::first_of_each_adapter(std::string_view probe, std::string_view property) const {
  return guard_.run(probe, LIST_OR_EMPTY, [&] {
    json firsts = json::array();
    if (!wmi_working_) return firsts;
    // DNS servers and gateways come from the same adapter records: read once.
    if (!network_adapters_) network_adapters_ = queries_.get_network_adapters();
    for (const auto& adapter : *network_adapters_) {
      const json listed = record_field(adapter, property);
      if (listed.is_array() && !listed.empty()) firsts.push_back(listed.front());
    }
    return firsts;
  });
}

std::string WindowsOSCollector::full_name() const {
  return windows_full_name(os_value("inv_name", "Caption"), arch(), edition(), os_value("inv_version", "Version"),
                           os_value("inv_build", "BuildNumber"), os_value("inv_service_pack", "CSDVersion"));
}

void WindowsOSCollector::inv_arch() { data_["arch"] = arch(); }

void WindowsOSCollector::inv_azure_ad_tenant() {
  data_["azure_ad_tenant"] = guard_.run("inv_azure_ad_tenant", MAP_OR_EMPTY, [&] {
    json tenants = json::object();
    for (const auto& id : registry_.get_azure_tenant_ids()) {
      if (!id.is_string()) continue;
      const std::string tenant = id.get<std::string>();
      const json name = registry_.get_azure_tenant_display_name(tenant);
      tenants[tenant] = name.is_string() ? name : json(nullptr);
    }
    return tenants;
  });
}

void WindowsOSCollector::inv_build() { data_["build"] = os_value("inv_build", "BuildNumber"); }

void WindowsOSCollector::inv_current_user() {
  data_["current_user"] =
      guard_.run("inv_current_user", TEXT, [&] { return record_field(first_record(computer_systems_), "UserName"); });
}

void WindowsOSCollector::inv_dns() { data_["dns"] = first_of_each_adapter("inv_dns", "DNSServerSearchOrder"); }

void WindowsOSCollector::inv_domain_role() { data_["domain_role"] = queries_.get_domain_role(); }

void WindowsOSCollector::inv_domains() {
  data_["domains"] = guard_.run("inv_domains", LIST_OR_EMPTY, [&] {
    json domains = json::array();
    for (const auto& system : computer_systems_) domains.push_back(record_field(system, "Domain"));
    return domains;
  });
}

void WindowsOSCollector::inv_edition() { data_["edition"] = edition(); }

void WindowsOSCollector::inv_full_name() {
  data_["full_name"] = guard_.run("inv_full_name", TEXT, [&] { return full_name(); });
}

void WindowsOSCollector::inv_gateway() { data_["gateway"] = first_of_each_adapter("inv_gateway", "DefaultIPGateway"); }

void WindowsOSCollector::inv_groups() {
  data_["groups"] = queries_.get_os_groups();
  data_["groups_full_info"] = get_groups_wmi(routed_, true, true);
}

void WindowsOSCollector::inv_hostname() {
  data_["hostname"] = guard_.run("inv_hostname", TEXT, [&] { return get_hostname(routed_); });
}

void WindowsOSCollector::inv_language() {
  data_["language"] = guard_.run("inv_language", TEXT,
                                 [&] { return windows_language_name(record_field(operating_system_, "OSLanguage")); });
}

void WindowsOSCollector::inv_name() { data_["name"] = os_value("inv_name", "Caption"); }

void WindowsOSCollector::inv_product_key() {
  data_["product_key"] = guard_.run("inv_product_key", TEXT, [&] { return registry_.get_product_key(); });
}

void WindowsOSCollector::inv_serial_number() {
  data_["serial_number"] = guard_.run("inv_serial_number", TEXT, [&] { return registry_.get_product_id(); });
}

void WindowsOSCollector::inv_service_pack() { data_["service_pack"] = os_value("inv_service_pack", "CSDVersion"); }

void WindowsOSCollector::inv_software_licensing() {
  const json service = guard_.run("inv_software_licensing", MAP_OR_EMPTY, [&] {
    return wmi_.software_licensing_service(json::array(
        {"OA3xOriginalProductKey", "OA3xOriginalProductKeyPkPn", "RemainingWindowsReArmCount",
         "IsKeyManagementServiceMachine"}));
  });
  for (const auto& [key, value] : service.items()) data_[key] = value;
  data_["licensing"] =
      guard_.run("inv_software_licensing", LIST_OR_EMPTY, [&] { return wmi_.software_licensing_product(); });
}

void WindowsOSCollector::inv_users() {
  data_["users"] = guard_.run("inv_users", LIST_OR_EMPTY, [&] { return windows_users_of(queries_.get_users()); });
  if (config_ == nullptr || config_->inventory_value("ad_request_enabled") != true) return;
  const json known_role = data_.value("domain_role", json());
  const json role = known_role.is_null() ? queries_.get_domain_role() : known_role;
  const auto number = wmi_integer(role);
  if (role.is_boolean() || !number || *number == BACKUP_DOMAIN_CONTROLLER || *number == PRIMARY_DOMAIN_CONTROLLER) {
    log_.warning("Cannot search users_full_info for this domain role ({})", role.is_null() ? "None" : role.dump());
    return;
  }
  const json full_info = extra_data_.contains("status") && extra_data_["status"].is_object()
                             ? extra_data_["status"].value("logged_users_full_info", json::object())
                             : json::object();
  const json known_host = data_.value("hostname", json());
  const std::string domain = known_host.is_string() ? known_host.get<std::string>() : get_hostname(routed_);
  const json limit_value = config_->inventory_value("ad_limit_request");
  std::optional<std::int64_t> limit;
  if (limit_value.is_number_integer()) limit = limit_value.get<std::int64_t>();
  const json accounts = get_users_account_wmi(routed_, full_info, domain, true, limit);
  if (accounts.is_array() && !accounts.empty()) data_["users_full_info"] = accounts;
}

void WindowsOSCollector::inv_version() { data_["version"] = os_value("inv_version", "Version"); }

}  // namespace holdra
