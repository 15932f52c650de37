#include "osx/software_collector.h"

#include <chrono>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/value_guard.h"
#include "core/metering/software_metering.h"

namespace holdra {

namespace {

Logger& metering_log() { return *get_logger("software_metering"); }

// "YYYY-MM-DD" in UTC of seconds since 1970.
std::string utc_date(double seconds) {
  const std::chrono::sys_days day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))));
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

std::string xml_character_references(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += text[i++];
      continue;
    }
    const std::size_t length = byte >= 0xF8 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    std::uint32_t code = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0F : length == 2 ? byte & 0x1F : byte;
    std::size_t j = 1;
    for (; j < length && i + j < text.size(); ++j) {
      const auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xC0) != 0x80) break;
      code = (code << 6) | (next & 0x3F);
    }
    if (j < length) {  // not UTF-8: the byte stands for itself
      code = byte;
      j = 1;
    }
    out += fmt::format("&#{};", code);
    i += j;
  }
  return out;
}

bool _is_installed_software_executing(const json& process, const std::string& app_path) {
  if (!process.is_object() || process.value("status", "") == "zombie" || process.value("status", "") == "") return false;
  const json cmdline = process.value("cmdline", json::array());
  if (!cmdline.is_array() || cmdline.empty() || !cmdline[0].is_string()) return false;
  const std::string exe(strip(process.value("exe", "")));
  const std::string cmd(strip(cmdline[0].get<std::string>()));
  if (app_path.ends_with(".app")) {
    if (exe.starts_with(app_path) && count_of(exe, ".app/") >= 2) return false;
    if (cmd.starts_with(app_path) && count_of(cmd, ".app/") >= 2) return false;
  }
  return (!exe.empty() && exe.starts_with(app_path)) || (!cmd.empty() && cmd.starts_with(app_path));
}

json get_software_in_execution(const OsxTools& tools) {
  const json listing = tools.execute_command({{"system_profiler", "-xml", "-timeout", "300", "SPApplicationsDataType"}});
  if (!listing.is_string()) throw HoldraError("The applications could not be listed");
  std::vector<std::pair<std::string, std::string>> applications;
  for (const auto& item : profiler_items(parse_plist(listing.get<std::string>()))) {
    if (!item.is_object() || !item.value("_name", json()).is_string() || !item.value("path", json()).is_string())
      continue;
    applications.emplace_back(xml_character_references(item["_name"].get<std::string>()), item["path"].get<std::string>());
  }
  std::vector<std::string> names;
  const ValueGuard guard(metering_log(), false);
  for (const auto& process : tools.sys().processes()) {
    if (!process.is_object() || process.value("pid", std::int64_t{0}) <= 0) continue;
    if (process.value("status", "") == "zombie") {
      metering_log().debug("Skipped process {}, pid {} because it's a zombie", process.value("name", ""),
                           process.value("pid", std::int64_t{0}));
      continue;
    }
    for (const auto& [name, path] : applications) {
      const json running = guard.run("_is_installed_software_executing", GuardSpec{{Kind::Bool}, true, false},
                                     [&] { return json(_is_installed_software_executing(process, path)); });
      if (running == json(true) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  json pairs = json::array();
  for (const auto& name : names) pairs.push_back(json::array({name, nullptr}));
  return pairs;
}

json application_records(const json& items, const OsxTools& tools) {
  json programs = json::array();
  if (!items.is_array()) return programs;
  const MacCalls sys = tools.sys();
  for (const auto& item : items) {
    if (!item.is_object() || !item.value("_name", json()).is_string()) continue;
    const json path = item.value("path", json());
    json install_date = nullptr;
    json identifier = nullptr;
    if (path.is_string()) {
      try {
        const json stat = sys.stat(path.get<std::string>());
        if (stat.is_object() && stat.value("mtime", json()).is_number())
          install_date = utc_date(stat["mtime"].get<double>());
      } catch (const std::exception&) {
      }
      const std::string info = path.get<std::string>() + "/Contents/Info.plist";
      try {
        if (sys.is_file(info) == json(true)) {
          const json text = sys.read_user_file(info);
          const json plist = text.is_string() ? parse_plist(text.get<std::string>()) : json();
          if (plist.is_object() && plist.value("CFBundleIdentifier", json()).is_string())
            identifier = plist["CFBundleIdentifier"];
        }
      } catch (const std::exception&) {
      }
    }
    if (identifier.is_null())
      get_logger("tavrin-ostrel-agent")->info("No path could be found or obtained for {}", item["_name"].get<std::string>());
    programs.push_back(json{{"name", item["_name"]},
                            {"version", item.value("version", json("")).is_string() ? item.value("version", json(""))
                                                                                    : json("")},
                            {"manufacturer", item.value("obtained_from", json())},
                            {"install_path", path.is_string() ? path : json(nullptr)},
                            {"install_date", std::move(install_date)},
                            {"manufacturer_identifier", std::move(identifier)}});
  }
  return programs;
}

OSXSoftwareCollector::OSXSoftwareCollector(OsxTools tools, std::filesystem::path app_path,
                                           std::optional<MeteringContext> metering, json extra_data)
    : SoftwareCollector(std::string(OSX_PLATFORM), std::move(app_path), std::move(extra_data)),
      tools_(tools),
      metering_(std::move(metering)) {
  provide("inv_suites", [this] { inv_suites(); });
  provide("inv_metering", [this] { inv_metering(); });
  provide("inv_data_status", [this] { inv_data_status(); });
}

void OSXSoftwareCollector::inv_suites() { data_["suites"] = json::array(); }

void OSXSoftwareCollector::_inv_programs() {
  data_["programs"] = ValueGuard(log_, false).run("programs", GuardSpec{{Kind::List}}, [this] {
    try {
      const json listing = tools_.execute_command({{"system_profiler", "-xml", "SPApplicationsDataType"}});
      if (!listing.is_string()) return json::array();
      return application_records(profiler_items(parse_plist(listing.get<std::string>())), tools_);
    } catch (const std::exception& e) {
      log_.log(LogLevel::WARNING, "Could not list the applications", e);
      return json::array();
    }
  });
}

// Readers of the metering files: their running flag is false and their thread never starts.
void OSXSoftwareCollector::inv_metering() {
  data_["metering"] = ValueGuard(log_, false).run("metering", GuardSpec{{Kind::List}}, [this]() -> json {
    if (!metering_) return json::array();
    RunningFlag not_running{false};
    return SoftwareMeteringProducer(nullptr, *metering_, &not_running).get_metering();
  });
}

void OSXSoftwareCollector::inv_data_status() {
  json last = nullptr;
  if (metering_) {
    RunningFlag not_running{false};
    last = SoftwareMeteringProducer(nullptr, *metering_, &not_running).get_last_metering();
  }
  data_["data_status"] = json{{"software_metering", std::move(last)}};
}

}  // namespace holdra
