#include "osx/osx_tools.h"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/base/base64.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/text_utils.h"

namespace holdra {

void ToolEnvironment::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  variables_[name] = value;
}

json ToolEnvironment::variables() const {
  std::lock_guard lock(mutex_);
  return variables_;
}

ToolEnvironment& process_tool_environment() {
  static ToolEnvironment environment;
  return environment;
}

bool is_document_wide_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  if (argv.front() == "system_profiler") return true;
  return argv == std::vector<std::string>{"ioreg", "-l"};
}

std::string osx_os_version(MacCalls sys) {
  const json names = sys.uname();
  if (!names.is_object()) throw HoldraError("No uname information");
  return format_os_version(names.value("sysname", ""), names.value("release", ""), names.value("machine", ""), "");
}

std::string pipeline_text(const Pipeline& pipeline) {
  std::string text;
  for (const auto& stage : pipeline) {
    if (!text.empty()) text += " | ";
    for (std::size_t i = 0; i < stage.size(); ++i) text += (i ? " " : "") + stage[i];
  }
  return text;
}

json OsxTools::execute_command(const Pipeline& pipeline) const {
  try {
    const json result = sys_.run_pipeline(pipeline, environment_->variables());
    if (!result.is_object() || result.value("exit_code", -1) != 0 || !result.value("stdout", json()).is_string())
      throw HoldraError("failure status");
    std::string out = result["stdout"].get<std::string>();
    if (out.ends_with('\n')) out.pop_back();
    return out;
  } catch (const std::exception& e) {
    get_logger("hardware")->debug("Failed to execute command {}", pipeline_text(pipeline));
    return nullptr;
  }
}

std::string OsxTools::output_text(const Pipeline& pipeline) const {
  const json out = execute_command(pipeline);
  return out.is_string() ? out.get<std::string>() : std::string();
}

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t PLIST_EPOCH = 978307200;

json plist_value(plist_t node, int depth) {
  if (depth > 64) throw PlistError("Property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Negative integers are stored as their two's complement.
      return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* text = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &text);
      else
        plist_get_key_val(node, &text);
      std::string value = text ? text : "";
      std::free(text);
      return value;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0;
      std::int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      const std::time_t t = static_cast<std::time_t>(PLIST_EPOCH + sec);
      std::tm tm{};
      gmtime_r(&t, &tm);
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      std::string value = base64_encode(std::string(bytes ? bytes : "", bytes ? length : 0));
      std::free(bytes);
      return value;
    }
    case PLIST_ARRAY: {
      json list = json::array();
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) list.push_back(plist_value(plist_array_get_item(node, i), depth + 1));
      return list;
    }
    case PLIST_DICT: {
      json object = json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      while (iter != nullptr) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        if (key == nullptr) break;
        std::string name(key);
        std::free(key);
        if (value != nullptr && !object.contains(name)) object[name] = plist_value(value, depth + 1);
      }
      std::free(iter);
      return object;
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return static_cast<std::int64_t>(value);
    }
    default:
      return nullptr;
  }
}

}  // namespace

json parse_plist(std::string_view data) {
  if (data.empty()) throw PlistError("Empty property list");
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) throw PlistError("Property list too large");
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  if (root == nullptr) throw PlistError("Not a property list");
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  return plist_value(root, 0);
}

json profiler_items(const json& listing) {
  if (!listing.is_array() || listing.empty() || !listing[0].is_object())
    throw PlistError("The listing holds no data type");
  const json items = listing[0].value("_items", json());
  if (!items.is_array()) throw PlistError("The data type holds no items");
  return items;
}

json key_value_lines(std::string_view text) {
  json values = json::object();
  for (const auto& line : split_lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(strip(line.substr(0, colon)));
    if (!values.contains(key)) values[key] = std::string(strip(line.substr(colon + 1)));
  }
  return values;
}

}  // namespace holdra
