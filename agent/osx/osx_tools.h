#pragma once
// How the macOS collectors reach the system: pipelines of programs started
// directly (each one's output into the next), property lists, and the
// variables the agent adds to the environment of every tool it starts.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/system_calls.h"
#include "core/inventory/tool_memo.h"

namespace holdra {

using json = nlohmann::ordered_json;
using Pipeline = std::vector<std::vector<std::string>>;

// Variables given to the tools the agent starts from the moment they are set,
// in the children alone (the agent's own environment is left as it is, since
// other threads start tools at the same time). Thread-safe.
class ToolEnvironment {
 public:
  void set(const std::string& name, const std::string& value);
  // An object of texts.
  json variables() const;

 private:
  mutable std::mutex mutex_;
  json variables_ = json::object();
};

// The agent process's own: what one collector sets reaches every later tool run.
ToolEnvironment& process_tool_environment();

class OsxTools {
 public:
  OsxTools(SystemCalls& sys, ToolEnvironment& environment = process_tool_environment())
      : sys_(sys), environment_(&environment) {}

  MacCalls sys() const { return sys_; }
  ToolEnvironment& environment() const { return *environment_; }

  // The last program's standard output with one trailing line break removed;
  // null when a program cannot be started or the last one fails (logged at
  // debug level).
  json execute_command(const Pipeline& pipeline) const;
  // The same as text; "" for null.
  std::string output_text(const Pipeline& pipeline) const;

 private:
  MacCalls sys_;
  ToolEnvironment* environment_;
};

// The listings a document asks for many times and whose output does not
// depend on the question: every data type of the system profiler and the
// whole ioreg tree.
bool is_document_wide_tool(const std::vector<std::string>& argv);

// Those listings, run once per document (below a recorder: pipelines are
// still recorded whole).
class OsxToolMemo : public ToolMemo {
 public:
  explicit OsxToolMemo(SystemCalls& inner) : ToolMemo(inner, is_document_wide_tool) {}
};

// The platform description of a Mac from its kernel's names.
std::string osx_os_version(MacCalls sys);

// "a b | c d": the pipeline as one line, for log lines.
std::string pipeline_text(const Pipeline& pipeline);

// A property list that cannot be read.
class PlistError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A property list (XML or binary) as JSON: dictionaries as objects, arrays as
// lists, integers, reals, booleans and strings as themselves, dates as
// "YYYY-MM-DDTHH:MM:SSZ", data as base64 text. Throws PlistError.
json parse_plist(std::string_view data);

// The `_items` list of the first element of a system profiler listing (a
// property list whose root is a list of data types); throws PlistError when
// the listing has none.
json profiler_items(const json& listing);

// Lines "key: value" cut at the first colon, both sides stripped (diskutil
// info); the first occurrence of a key wins. Lines without a colon are skipped.
json key_value_lines(std::string_view text);

}  // namespace holdra
