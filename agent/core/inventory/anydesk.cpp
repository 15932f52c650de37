#include "core/inventory/anydesk.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/value_guard.h"
#include "core/base/system_calls.h"

namespace holdra {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

json read_pattern(CommonCalls sys, const ValueGuard& guard, const std::string& pattern) {
  return guard.run("get_anydesk_configs", GuardSpec{{Kind::List}}, [&] {
    json files = sys.glob(pattern);
    json records = json::array();
    std::size_t listed = 0;
    if (files.is_array()) {
      listed = files.size();
      for (const auto& file : files) {
        json text = sys.read_user_file(file.get<std::string>());
        if (!text.is_string()) throw FileError("cannot read " + file.get<std::string>());
        json record = parse_anydesk_system_conf(text.get<std::string>());
        if (!record.is_null()) records.push_back(std::move(record));
      }
    }
    get_logger("anydesk")->debug("CONFIGS = {} - listing = {} - path = {}", records.size(), listed, pattern);
    return records;
  });
}

json read_patterns(CommonCalls sys, const ValueGuard& guard, const std::vector<std::string>& patterns) {
  json all = json::array();
  for (const auto& pattern : patterns)
    for (auto& record : read_pattern(sys, guard, pattern)) all.push_back(std::move(record));
  return all;
}

}  // namespace

json parse_anydesk_system_conf(std::string_view text) {
  long long id = 0;
  std::string license;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));  // text after a second "=" is ignored
    if (key == "ad.anynet.id") {
      auto digits = trim(value);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size())
        throw HoldraError("AnyDesk identifier is not a number: " + std::string(digits));
    } else if (key == "ad.license.name") {
      license.clear();
      for (char c : value)
        if (c != '\n') license.push_back(c);
    }
  }
  if (id == 0 || license.empty()) return nullptr;
  return json{{"id", id}, {"license", license}};
}

json get_anydesk_for_linux(CommonCalls sys, const ValueGuard& guard) {
  return read_patterns(sys, guard, {"/etc/anydesk_ad_*/system.conf", "/etc/anydesk/system.conf"});
}

json get_anydesk_for_osx(CommonCalls sys, const ValueGuard& guard) { return get_anydesk_for_linux(sys, guard); }

json get_anydesk_for_windows(CommonCalls sys, const ValueGuard& guard, const std::string& program_data) {
  const std::string base = program_data + "\\AnyDesk\\";
  return read_patterns(sys, guard, {base + "ad_*\\system.conf", base + "system.conf"});
}

std::string program_data_directory() {
  static const std::string dir = [] {
    for (const char* name : {"PROGRAMDATA", "programdata"})
      if (const char* v = std::getenv(name)) return std::string(v);
    return std::string("C:\\ProgramData");
  }();
  return dir;
}

}  // namespace holdra
