#include "core/recorder/stored_error.h"

#include <filesystem>
#include <future>
#include <ios>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"
#include "core/recorder/record_codec.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define HOLDRA_HAVE_CXXABI 1
#endif

namespace holdra {

namespace {

#ifdef HOLDRA_HAVE_CXXABI
std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}
#else
std::string type_name(const std::type_info& type) { return type.name(); }
#endif

// A rebuilt system error keeps the recorded text exactly: the standard library
// would otherwise compose a new one from the code.
class RestoredSystemError : public std::system_error {
 public:
  RestoredSystemError(std::error_code code, std::string text)
      : std::system_error(code), text_(std::make_shared<const std::string>(std::move(text))) {}
  const char* what() const noexcept override { return text_->c_str(); }

 private:
  std::shared_ptr<const std::string> text_;
};

class RestoredFilesystemError : public std::filesystem::filesystem_error {
 public:
  RestoredFilesystemError(std::string text, const std::filesystem::path& p1, const std::filesystem::path& p2,
                          std::error_code code)
      : std::filesystem::filesystem_error("", p1, p2, code),
        text_(std::make_shared<const std::string>(std::move(text))) {}
  const char* what() const noexcept override { return text_->c_str(); }

 private:
  std::shared_ptr<const std::string> text_;
};

// The error `e`, nesting `cause` when there is one (as std::throw_with_nested does).
template <class E>
std::exception_ptr with_cause(E error, const std::exception_ptr& cause) {
  if (!cause) return std::make_exception_ptr(std::move(error));
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    try {
      std::throw_with_nested(std::move(error));
    } catch (...) {
      return std::current_exception();
    }
  }
}

template <class T>
T field_or(const json& stored, std::string_view key, T fallback) {
  auto it = stored.find(key);
  if (it == stored.end() || !it->is_number_integer()) return fallback;
  return it->get<T>();
}

std::string text_field(const json& stored, std::string_view key) {
  auto it = stored.find(key);
  return it != stored.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::error_category& category_named(std::string_view name) {
  if (name == std::system_category().name()) return std::system_category();
  if (name == std::iostream_category().name()) return std::iostream_category();
  if (name == std::future_category().name()) return std::future_category();
  return std::generic_category();
}

std::error_code code_field(const json& stored) {
  return {field_or<int>(stored, "code", 0), category_named(text_field(stored, "category"))};
}

void put_code(const std::error_code& code, json& out) {
  out["code"] = code.value();
  out["category"] = code.category().name();
}

struct KindEntry {
  std::string_view name;
  bool (*matches)(const std::exception&);
  void (*fields)(const std::exception&, json&);
  std::exception_ptr (*make)(const std::string& message, const json& stored, const std::exception_ptr& cause);
};

template <class E>
bool is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

void no_fields(const std::exception&, json&) {}

template <class E>
std::exception_ptr make_plain(const std::string& message, const json&, const std::exception_ptr& cause) {
  return with_cause(E(message), cause);
}

void wmi_error_fields(const std::exception& e, json& out) {
  const auto& w = dynamic_cast<const WmiError&>(e);
  out["hresult"] = w.hresult();
  out["excepinfo"] = w.excepinfo();
}

std::exception_ptr make_wmi_error(const std::string& message, const json& stored, const std::exception_ptr& cause) {
  std::vector<std::int64_t> excepinfo;
  if (auto it = stored.find("excepinfo"); it != stored.end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_number_integer()) excepinfo.push_back(v.get<std::int64_t>());
  }
  return with_cause(WmiError(message, field_or<std::int32_t>(stored, "hresult", 0), std::move(excepinfo)), cause);
}

void update_agent_error_fields(const std::exception& e, json& out) {
  out["hresult"] = dynamic_cast<const UpdateAgentError&>(e).hresult();
}

std::exception_ptr make_update_agent_error(const std::string& message, const json& stored,
                                           const std::exception_ptr& cause) {
  return with_cause(UpdateAgentError(message, field_or<std::int32_t>(stored, "hresult", 0)), cause);
}

void retry_fields(const std::exception& e, json& out) {
  const auto& r = dynamic_cast<const RetryExhaustedError&>(e);
  if (r.last_error()) out["last"] = StoredException::capture(r.last_error()).to_json();
}

std::exception_ptr make_retry(const std::string& message, const json& stored, const std::exception_ptr& cause) {
  std::exception_ptr last;
  if (auto it = stored.find("last"); it != stored.end() && it->is_object())
    last = StoredException::from_json(*it).to_exception_ptr();
  return with_cause(RetryExhaustedError(message, last), cause);
}

void filesystem_fields(const std::exception& e, json& out) {
  const auto& f = dynamic_cast<const std::filesystem::filesystem_error&>(e);
  put_code(f.code(), out);
  out["path1"] = f.path1().string();
  out["path2"] = f.path2().string();
}

std::exception_ptr make_filesystem(const std::string& message, const json& stored, const std::exception_ptr& cause) {
  return with_cause(
      RestoredFilesystemError(message, text_field(stored, "path1"), text_field(stored, "path2"), code_field(stored)),
      cause);
}

void system_fields(const std::exception& e, json& out) {
  put_code(dynamic_cast<const std::system_error&>(e).code(), out);
}

std::exception_ptr make_system(const std::string& message, const json& stored, const std::exception_ptr& cause) {
  return with_cause(RestoredSystemError(code_field(stored), message), cause);
}

void generic_fields(const std::exception& e, json& out) { out["type"] = type_name(typeid(e)); }

std::exception_ptr make_generic(const std::string& message, const json& stored, const std::exception_ptr& cause) {
  std::string type = text_field(stored, "type");
  if (type.empty()) type = text_field(stored, "kind");
  return with_cause(UnknownRecordedError(message, std::move(type)), cause);
}

bool any_error(const std::exception&) { return true; }

// Most specific first: the first kind an error belongs to is the one stored.
const KindEntry KINDS[] = {
    {"WmiError", is<WmiError>, wmi_error_fields, make_wmi_error},
    {"WMIexception", is<WMIexception>, no_fields, make_plain<WMIexception>},
    {"WmiLoadError", is<WmiLoadError>, no_fields, make_plain<WmiLoadError>},
    {"UpdateAgentError", is<UpdateAgentError>, update_agent_error_fields, make_update_agent_error},
    {"RetryExhaustedError", is<RetryExhaustedError>, retry_fields, make_retry},
    {"ReplayError", is<ReplayError>, no_fields, make_plain<ReplayError>},
    {"FileError", is<FileError>, no_fields, make_plain<FileError>},
    {"UsageError", is<UsageError>, no_fields, make_plain<UsageError>},
    {"HoldraError", is<HoldraError>, no_fields, make_plain<HoldraError>},
    {"filesystem_error", is<std::filesystem::filesystem_error>, filesystem_fields, make_filesystem},
    {"system_error", is<std::system_error>, system_fields, make_system},
    {"invalid_argument", is<std::invalid_argument>, no_fields, make_plain<std::invalid_argument>},
    {"out_of_range", is<std::out_of_range>, no_fields, make_plain<std::out_of_range>},
    {"logic_error", is<std::logic_error>, no_fields, make_plain<std::logic_error>},
    {"runtime_error", is<std::runtime_error>, no_fields, make_plain<std::runtime_error>},
    {"exception", any_error, generic_fields, make_generic},
};

const KindEntry& entry_named(std::string_view name) {
  for (const auto& entry : KINDS)
    if (entry.name == name) return entry;
  return KINDS[std::size(KINDS) - 1];
}

}  // namespace

StoredException StoredException::capture(const std::exception_ptr& error) {
  json out = json::object();
  if (!error) {
    out["kind"] = "exception";
    out["message"] = "no error";
    return StoredException(std::move(out));
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const KindEntry* kind = &KINDS[std::size(KINDS) - 1];
    for (const auto& entry : KINDS) {
      if (entry.matches(e)) {
        kind = &entry;
        break;
      }
    }
    out["kind"] = kind->name;
    out["message"] = e.what();
    kind->fields(e, out);
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr())
      out["cause"] = capture(nested->nested_ptr()).to_json();
  } catch (...) {
    out["kind"] = "exception";
    out["message"] = "unknown error";
    out["type"] = "";
  }
  return StoredException(std::move(out));
}

StoredException StoredException::from_json(const json& value) {
  if (!value.is_object()) throw ReplayError("A stored failure is not an object: " + json_text(value));
  auto kind = value.find("kind");
  auto message = value.find("message");
  if (kind == value.end() || !kind->is_string() || message == value.end() || !message->is_string())
    throw ReplayError("A stored failure needs a text \"kind\" and \"message\": " + json_text(value));
  if (auto cause = value.find("cause"); cause != value.end()) from_json(*cause);
  if (auto last = value.find("last"); last != value.end() && last->is_object()) from_json(*last);
  return StoredException(value);
}

const std::string& StoredException::kind() const { return value_.at("kind").get_ref<const std::string&>(); }

const std::string& StoredException::message() const { return value_.at("message").get_ref<const std::string&>(); }

std::exception_ptr StoredException::to_exception_ptr() const {
  std::exception_ptr cause;
  if (auto it = value_.find("cause"); it != value_.end()) cause = StoredException(*it).to_exception_ptr();
  return entry_named(kind()).make(message(), value_, cause);
}

void StoredException::raise() const { std::rethrow_exception(to_exception_ptr()); }

std::vector<std::string_view> stored_error_kinds() {
  std::vector<std::string_view> names;
  for (const auto& entry : KINDS) names.push_back(entry.name);
  return names;
}

}  // namespace holdra
