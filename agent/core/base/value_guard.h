#pragma once
// Value guards: every probe of the inventory runs inside one, so that a failing
// or nonsensical probe costs one value (replaced by a declared default and a log
// line), never the whole inventory. The one failure that escapes is WMI itself
// being down while a Windows inventory is collected.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Clock;
class Logger;

// Kinds of a probe's result. A boolean also passes as Int. Bytes is a JSON
// binary value; Tuple is a JSON array (the document has no separate tuple kind).
enum class Kind { Null, Bool, Int, Float, Text, Bytes, List, Map, Tuple };

// Names used in log lines: "null", "bool", "int", "float", "str", "bytes",
// "list", "map", "tuple". In "Invalid type on ..." the expected kinds are one
// name ("str") or, when several are accepted, "(float, null)" in declared
// order; the value's own kind is never "tuple" (a JSON array reads as "list").
std::string_view kind_name(Kind kind);
// The kind reported for a value: an unsigned integer is "int", an array "list".
Kind kind_of(const json& value);
bool value_has_kind(const json& value, Kind kind);
// Null, "", empty bytes, 0, 0.0, false, [] and {} are empty.
bool is_empty_value(const json& value);

// WMI itself is not working: aborts a Windows inventory.
class WMIexception : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// The WMI access library could not be loaded.
class WmiLoadError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// An error reported by WMI through COM: its HRESULT and, when present, the
// fields of the COM exception information (which may hold further codes).
class WmiError : public HoldraError {
 public:
  WmiError(std::string message, std::int32_t hresult, std::vector<std::int64_t> excepinfo = {})
      : HoldraError(std::move(message)), hresult_(hresult), excepinfo_(std::move(excepinfo)) {}
  std::int32_t hresult() const { return hresult_; }
  const std::vector<std::int64_t>& excepinfo() const { return excepinfo_; }

 private:
  std::int32_t hresult_;
  std::vector<std::int64_t> excepinfo_;
};

// The operation was retried until the attempts ran out; carries the last error.
class RetryExhaustedError : public HoldraError {
 public:
  RetryExhaustedError(std::string message, std::exception_ptr last) : HoldraError(std::move(message)), last_(last) {}
  const std::exception_ptr& last_error() const { return last_; }

 private:
  std::exception_ptr last_;
};

struct GuardSpec {
  std::vector<Kind> expected{Kind::Text};  // any of these passes
  bool accepts_empty = false;
  json default_response = nullptr;  // ignored when expected is exactly {List} or {Map}
  bool raise_wmi_errors = true;
};

// Runs probes under the guard rules. `windows_rules` is true while a Windows
// inventory is collected (on Windows, or replayed from a Windows recording on
// any host): only then are WMI-down errors classified and let out.
class ValueGuard {
 public:
  ValueGuard(Logger& log, bool windows_rules);

  json run(std::string_view probe_name, const GuardSpec& spec, const std::function<json()>& probe) const;

  // The value returned instead of an invalid one.
  static json kind_default(const GuardSpec& spec);

 private:
  Logger& log_;
  bool windows_rules_;
};

// The guard for helpers that run on the host itself (Windows rules on Windows only).
ValueGuard host_value_guard(Logger& log);

// Trims surrounding white space from a text result; other results unchanged.
// White space is what a text strip removes: ASCII blanks, tabs, CR, LF, VT, FF,
// the separators 0x1C-0x1F, and the Unicode spaces (no-break space included).
json clean_str_value(json value);

// The probe with clean_str_value applied to its result, for use inside a guard:
// guard.run(name, spec, clean_str_probe(probe)) trims before validating, so a
// text of blanks counts as empty.
std::function<json()> clean_str_probe(std::function<json()> probe);

struct RetryPolicy {
  // Errors for which no further attempt is made: they pass on unchanged.
  std::function<bool(const std::exception&)> not_retried = [](const std::exception&) { return false; };
  int stop_after_attempt = 3;
  std::chrono::milliseconds wait{std::chrono::seconds{5}};
};

// A not_retried predicate that matches any of the given error kinds (or kinds
// derived from them).
template <class... Errors>
std::function<bool(const std::exception&)> error_kinds() {
  return [](const std::exception& e) { return ((dynamic_cast<const Errors*>(&e) != nullptr) || ...); };
}

// Runs `op` up to policy.stop_after_attempt times (at least once), sleeping
// policy.wait on the clock after each failed attempt (the last one included);
// then throws RetryExhaustedError carrying the last error, whose text its own
// message repeats. An error that policy.not_retried matches passes on unchanged
// at once, without a sleep.
void retry_with_exception_handling(const RetryPolicy& policy, Clock& clock, Logger& log,
                                   const std::function<void()>& op);

template <class T>
T retry_with_exception_handling(const RetryPolicy& policy, Clock& clock, Logger& log, const std::function<T()>& op) {
  T result{};
  retry_with_exception_handling(policy, clock, log, std::function<void()>([&] { result = op(); }));
  return result;
}

}  // namespace holdra
