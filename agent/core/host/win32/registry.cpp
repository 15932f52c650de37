// The registry, read-only in the 64-bit view (the data of 32-bit programs is
// reached through the explicit Wow6432Node paths), values in their types'
// natural forms with the type named beside each.

#include <windows.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/system_calls.h"
#include "core/host/win32/wide_text.h"
#include "core/host/win32/windows_access.h"

namespace holdra {

namespace {

constexpr REGSAM READ_64 = KEY_READ | KEY_WOW64_64KEY;

HKEY hive_named(const std::string& hive) {
  if (hive == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (hive == "HKEY_USERS") return HKEY_USERS;
  throw HoldraError("Unknown registry hive " + hive);
}

class Key {
 public:
  Key(const std::string& hive, const std::string& path) {
    const LSTATUS status = ::RegOpenKeyExW(hive_named(hive), widen(path).c_str(), 0, READ_64, &key_);
    if (status != ERROR_SUCCESS) throw HoldraError(win32_error_text(static_cast<DWORD>(status)));
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { ::RegCloseKey(key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::string type_name(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return fmt::format("REG_{}", type);
  }
}

// The UTF-16 text of a string value, without its terminating NULs.
std::wstring_view wide_data(const std::vector<BYTE>& data) {
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return text;
}

json natural_value(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return narrow(wide_data(data));
    case REG_MULTI_SZ: {
      json texts = json::array();
      std::wstring_view rest = wide_data(data);
      while (!rest.empty()) {
        const auto end = rest.find(L'\0');
        texts.push_back(narrow(rest.substr(0, end)));
        if (end == std::wstring_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      return texts;
    }
    case REG_DWORD:
      if (data.size() >= 4) return static_cast<std::uint64_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24);
      break;
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() >= 4) return static_cast<std::uint64_t>(data[3] | data[2] << 8 | data[1] << 16 | static_cast<std::uint32_t>(data[0]) << 24);
      break;
    case REG_QWORD:
      if (data.size() >= 8) {
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | data[static_cast<std::size_t>(i)];
        return n;
      }
      break;
    default: break;
  }
  return json::binary(json::binary_t::container_type(data.begin(), data.end()));
}

json read_value(HKEY key, const std::string& name) {
  const std::wstring wide = widen(name);
  std::vector<BYTE> data(256);
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    const LSTATUS status = ::RegQueryValueExW(key, wide.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.resize(size + sizeof(wchar_t));
      continue;
    }
    if (status != ERROR_SUCCESS)
      return json{{"error", win32_error_text(static_cast<DWORD>(status))}, {"code", static_cast<std::int64_t>(status)}};
    data.resize(size);
    return json{{"type", type_name(type)}, {"value", natural_value(type, data)}};
  }
}

json subkeys(const std::string& hive, const std::string& path) {
  const Key key(hive, path);
  json names = json::array();
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD size = 256;
    // The listing ends at its end or at the first name it cannot give.
    if (::RegEnumKeyExW(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(narrow(std::wstring_view(name, size)));
  }
  return names;
}

json values(const std::string& hive, const std::string& path, const std::vector<std::string>& names) {
  const Key key(hive, path);
  json out = json::object();
  for (const auto& name : names) out[name] = read_value(key.get(), name);
  return out;
}

}  // namespace

namespace host_operations {

Table registry_operations() {
  return {
      {"registry.open",
       [](std::string_view op, const json& a, const json&) {
         const Key key(text_argument(op, a, 0), text_argument(op, a, 1));
         return json(true);
       }},
      {"registry.subkeys",
       [](std::string_view op, const json& a, const json&) {
         return subkeys(text_argument(op, a, 0), text_argument(op, a, 1));
       }},
      {"registry.values",
       [](std::string_view op, const json& a, const json&) {
         return values(text_argument(op, a, 0), text_argument(op, a, 1), texts_argument(op, a, 2));
       }},
  };
}

}  // namespace host_operations

}  // namespace holdra
