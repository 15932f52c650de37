#include "windows/metering_samplers.h"

#include <cctype>
#include <optional>

#include "core/base/logger.h"
#include "core/base/system_calls.h"
#include "core/base/text_utils.h"
#include "windows/registry.h"
#include "windows/system_queries.h"
#include "windows/wmi.h"

namespace holdra {

namespace {

Logger& metering_log() { return *get_logger("metering"); }

bool non_empty_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// An installed update of any source but the search.
json update_entry(json name, json version, json manufacturer, json install_date, std::string_view source,
                  const std::optional<json>& install_code = std::nullopt) {
  json entry{{"name", std::move(name)},
             {"version", std::move(version)},
             {"manufacturer", std::move(manufacturer)},
             {"is_installed", true},
             {"reboot_required", false}};
  if (install_code) entry["install_code"] = *install_code;
  entry["install_date"] = std::move(install_date);
  entry["source"] = source;
  return entry;
}

bool true_value(const json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

std::string dashed_date(const json& value) {
  if (!value.is_string()) return "";
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 8 && !(text.size() == 15 && text[8] == '-')) return "";
  for (std::size_t i = 0; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return "";
  const int month = std::stoi(text.substr(4, 2));
  const int day = std::stoi(text.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return "";
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
}

json quick_fixes_by_id(const json& records) {
  json fixes = json::object();
  for (const auto& record : records.is_array() ? records : json::array()) {
    if (!record.is_object()) continue;
    const json id = record.value("HotFixID", json());
    if (!non_empty_text(id)) continue;
    fixes[id.get<std::string>()] =
        json{{"InstalledOn", record.value("InstalledOn", json())}, {"Description", record.value("Description", json())}};
  }
  return fixes;
}

std::pair<json, json> merge_update_sources(const json& search, const json& history, const json& quick_fixes,
                                           const json& patches) {
  json entries = json::array();
  for (const auto& update : search.is_array() ? search : json::array()) {
    if (!update.is_object() || !non_empty_text(update.value("Title", json()))) continue;
    const json kbs = update.value("KBArticleIDs", json::array());
    const json kb_list = kbs.is_array() ? kbs : json::array();
    entries.push_back(json{{"name", update["Title"]},
                           {"version", kb_list.empty() ? json() : kb_list.front()},
                           {"manufacturer", UPDATES_MANUFACTURER},
                           {"is_installed", true_value(update.value("Installed", json())) ||
                                                true_value(update.value("Present", json()))},
                           {"reboot_required", true_value(update.value("RebootRequired", json()))},
                           {"install_date", ""},
                           {"kb_list", kb_list},
                           {"source", "WUAPI"}});
  }
  for (const auto& entry : history.is_array() ? history : json::array()) {
    if (!entry.is_object()) continue;
    entries.push_back(update_entry(entry.value("Title", json()), "", UPDATES_MANUFACTURER,
                                   dashed_date(entry.value("InstallDate", json())), "WUAPI-History",
                                   entry.value("HResult", json())));
  }
  const json fixes = quick_fixes.is_object() ? quick_fixes : json::object();
  for (const auto& [id, fix] : fixes.items()) {
    const json description = fix.is_object() ? fix.value("Description", json()) : json();
    const json installed_on = fix.is_object() ? fix.value("InstalledOn", json()) : json();
    const std::string_view text = description.is_string() ? strip(std::string_view(description.get_ref<const std::string&>()))
                                                           : std::string_view();
    entries.push_back(update_entry(std::string(text) + " - " + id,
                                   id, UPDATES_MANUFACTURER, non_empty_text(installed_on) ? installed_on : json(""),
                                   "quickfix_engineering"));
  }
  for (const auto& patch : patches.is_array() ? patches : json::array()) {
    const json values = patch.is_object() ? patch.value("values", json::object()) : json::object();
    const json name = values.is_object() ? values.value("DisplayName", json()) : json();
    if (!non_empty_text(name)) continue;
    entries.push_back(update_entry(name, nullptr, nullptr, dashed_date(values.value("Installed", json())), "registry"));
  }
  json sources{{"WUAPI", search.is_array()},
               {"WUAPI-History", history.is_array()},
               {"quickfix_engineering", true},
               {"registry", true}};
  return {std::move(entries), std::move(sources)};
}

std::pair<json, json> get_updates(SystemCalls& sys) {
  const WindowsQueries queries(sys);
  const auto [search, history] = queries.get_updates_wua();
  const Wmi wmi(sys);
  const json fixes = wmi.guard().run("get_quick_fix_engineering", GuardSpec{{Kind::Map}}, [&] {
    return quick_fixes_by_id(
        wmi.info(wmi_classes::WindowsHotfixes, json::array({"Description", "HotFixID", "InstalledOn"})));
  });
  metering_log().info("Quick fixes: {}", fixes.dump(-1, ' ', false, json::error_handler_t::replace));
  const RegistryInfo registry(sys);
  const json patches = wmi.guard().run("get_installed_patches", GuardSpec{{Kind::List}},
                                       [&] { return registry.get_installed_patches(); });
  auto merged = merge_update_sources(search, history, fixes, patches);
  metering_log().info("Full raw updates:{}", merged.first.size());
  return merged;
}

json get_resource_utilization(SystemCalls& sys) {
  const WindowsQueries queries(sys);
  return json{{"cpu", queries.get_cpu_utilization()},
              {"disk", queries.get_disk_utilization()},
              {"ram", queries.get_ram_utilization()}};
}

MeteringSamplers windows_metering_samplers(SystemCalls& sys) {
  SystemCalls* calls = &sys;
  return MeteringSamplers{[calls] { return Wmi(*calls).get_process_list(); },
                          [calls] { return get_resource_utilization(*calls); },
                          [calls] { return get_updates(*calls); }};
}

}  // namespace holdra
