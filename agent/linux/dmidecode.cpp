#include "linux/dmidecode.h"

#include "core/base/install_paths.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/recorder/record_codec.h"
#include "core/base/system_calls.h"
#include "linux/hw_tools.h"
#include "linux/tool_output.h"

namespace holdra {

namespace {

constexpr std::string_view STRUCTURE_MARK = "DMI type";

// One structure's lines, from the handle line on: its title and record.
void add_structure(const std::vector<std::string_view>& lines, json& table) {
  if (lines.size() < 4) return;
  const std::string title(strip(lines[1]));
  json record = json::object();
  std::string last_field;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto tabs = std::count(line.begin(), line.end(), '\t');
    if (tabs == 1) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      last_field = std::string(strip(line.substr(0, colon)));
      const auto value = strip(line.substr(colon + 1));
      record[last_field] = value.empty() ? json::array() : json(std::string(value));
    } else if (tabs == 2) {
      if (last_field.empty() || !record.contains(last_field)) continue;
      json& field = record[last_field];
      if (!field.is_array()) field = json::array();
      field.push_back(std::string(strip(line)));
    }
  }
  if (!table.contains(title)) table[title] = json::array();
  table[title].push_back(std::move(record));
}

}  // namespace

json parse_dmidecode(std::string_view output) {
  json table = json::object();
  std::vector<std::string_view> structure;
  bool inside = false;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    const bool has_break = end != std::string_view::npos;
    if (!has_break) end = output.size();
    const auto line = output.substr(start, end - start);
    start = end + 1;
    if (!is_valid_utf8(line)) throw HoldraError("dmidecode printed a line that is not UTF-8");
    if (line.find(STRUCTURE_MARK) != std::string_view::npos) {
      structure.clear();
      inside = true;
    }
    if (!inside) continue;
    if (line.empty() && has_break) {  // a line that is only a line break ends the structure
      add_structure(structure, table);
      structure.clear();
      inside = false;
      continue;
    }
    structure.push_back(line);
  }
  return table;
}

std::string bundled_dmidecode_path() { return (executable_directory() / "bin" / "dmidecode_32").string(); }

json read_dmidecode_data(LinuxCalls sys) {
  const json which = sys.run_command({"which", "dmidecode"}, TOOL_TIME_LIMIT);
  if (which.is_null()) throw HoldraError("No answer from which dmidecode");
  const bool on_path = which.is_object() && which.value("exit_code", -1) == 0;
  return parse_dmidecode(command_stdout(sys, {on_path ? std::string("dmidecode") : bundled_dmidecode_path()}));
}

json get_dmi_field(LinuxCalls sys, std::string_view section, std::string_view name, std::size_t index,
                   const json& dmi_data) {
  const json table = dmi_data.is_object() && !dmi_data.empty() ? dmi_data : read_dmidecode_data(sys);
  const auto records = table.find(std::string(section));
  if (records == table.end() || !records->is_array())
    throw HoldraError(fmt::format("No DMI section {}", section));
  if (index >= records->size()) throw HoldraError(fmt::format("No DMI record {} of {}", index, section));
  const json& record = (*records)[index];
  const auto field = record.find(std::string(name));
  return field == record.end() ? json(nullptr) : *field;
}

std::int64_t parse_int(const json& value, std::size_t index) {
  if (!value.is_string()) return 0;
  const auto words = split_words(value.get_ref<const std::string&>());
  if (index >= words.size()) return 0;
  auto word = words[index];
  if (word.starts_with('+')) word.remove_prefix(1);
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
  if (ec != std::errc{} || end != word.data() + word.size()) return 0;
  return number;
}

}  // namespace holdra
