// The Win32 reads behind the Windows system queries: memory figures, local
// groups and members, the route's interface, firmware variables under the
// system-environment privilege, file-system redirection, and the Windows
// Update Agent's objects through their scripting interface.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <lm.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/system_calls.h"
#include "core/base/time_utils.h"
#include "core/host/win32/com.h"
#include "core/host/win32/wide_text.h"
#include "core/host/win32/windows_access.h"

namespace holdra {

namespace {

using namespace com;

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw HoldraError(fmt::format("{}: {}", what, win32_error_text(err)));
}

json memory_status() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) fail("GlobalMemoryStatusEx", ::GetLastError());
  return json{{"total_phys", static_cast<std::uint64_t>(status.ullTotalPhys)},
              {"avail_phys", static_cast<std::uint64_t>(status.ullAvailPhys)}};
}

class NetBuffer {
 public:
  NetBuffer() = default;
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() {
    if (p_ != nullptr) ::NetApiBufferFree(p_);
  }
  LPBYTE* put() { return &p_; }
  LPBYTE get() const { return p_; }

 private:
  LPBYTE p_ = nullptr;
};

json local_groups() {
  NetBuffer buffer;
  DWORD read = 0, total = 0;
  DWORD_PTR resume = 0;
  const NET_API_STATUS status = ::NetLocalGroupEnum(nullptr, 0, buffer.put(), MAX_PREFERRED_LENGTH, &read, &total, &resume);
  if (status != NERR_Success) fail("NetLocalGroupEnum", status);
  json names = json::array();
  const auto* groups = reinterpret_cast<const LOCALGROUP_INFO_0*>(buffer.get());
  for (DWORD i = 0; i < read; ++i) names.push_back(narrow(groups[i].lgrpi0_name));
  return names;
}

json local_group_members(const std::string& group) {
  NetBuffer buffer;
  DWORD read = 0, total = 0;
  DWORD_PTR resume = 0;
  const NET_API_STATUS status = ::NetLocalGroupGetMembers(nullptr, widen(group).c_str(), 3, buffer.put(),
                                                          MAX_PREFERRED_LENGTH, &read, &total, &resume);
  if (status != NERR_Success) fail("NetLocalGroupGetMembers " + group, status);
  json members = json::array();
  const auto* rows = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buffer.get());
  for (DWORD i = 0; i < read; ++i) members.push_back(narrow(rows[i].lgrmi3_domainandname));
  return members;
}

class WinsockScope {
 public:
  WinsockScope() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  WinsockScope(const WinsockScope&) = delete;
  WinsockScope& operator=(const WinsockScope&) = delete;
  ~WinsockScope() {
    if (started_) ::WSACleanup();
  }

 private:
  bool started_ = false;
};

json resolve_ipv4(const std::string& host) {
  const WinsockScope winsock;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  return ok ? json(std::string(text)) : json(nullptr);
}

json best_interface(const std::string& ipv4) {
  IN_ADDR address{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &address) != 1) throw HoldraError("Not an IPv4 address: " + ipv4);
  DWORD index = 0;
  const DWORD status = ::GetBestInterface(address.S_un.S_addr, &index);
  if (status != NO_ERROR) fail("GetBestInterface", status);
  return static_cast<std::int64_t>(index);
}

json enable_firmware_privileges() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    fail("OpenProcessToken", ::GetLastError());
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  DWORD err = ERROR_SUCCESS;
  if (!::LookupPrivilegeValueW(nullptr, SE_SYSTEM_ENVIRONMENT_NAME, &privileges.Privileges[0].Luid)) {
    err = ::GetLastError();
  } else if (!::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
    err = ::GetLastError();
  }
  // The privilege stays enabled for the process once the token is closed.
  ::CloseHandle(token);
  if (err != ERROR_SUCCESS) fail("Cannot enable the system-environment privilege", err);
  return true;
}

json firmware_variable(const std::string& name, const std::string& guid) {
  const std::wstring wide_name = widen(name);
  const std::wstring wide_guid = widen(guid);
  BYTE buffer[1] = {0};
  // Nothing may run between the read and GetLastError: any call (a log line
  // included) can change the thread's last error.
  ::SetLastError(0);
  const DWORD length = ::GetFirmwareEnvironmentVariableW(wide_name.c_str(), wide_guid.c_str(), buffer, sizeof buffer);
  const DWORD last_error = ::GetLastError();
  return json{{"buffer", json::array({buffer[0]})},
              {"length", static_cast<std::int64_t>(length)},
              {"last_error", static_cast<std::int64_t>(last_error)}};
}

json disable_fs_redirection() {
  PVOID old_value = nullptr;
  if (!::Wow64DisableWow64FsRedirection(&old_value)) fail("Wow64DisableWow64FsRedirection", ::GetLastError());
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(old_value));
}

json revert_fs_redirection(const json& old_value) {
  if (!old_value.is_number_integer()) throw HoldraError("fs_redirection.revert takes the value disable gave");
  PVOID value = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(old_value.get<std::uint64_t>()));
  if (!::Wow64RevertWow64FsRedirection(value)) fail("Wow64RevertWow64FsRedirection", ::GetLastError());
  return true;
}

// ---- The Windows Update Agent, through IDispatch as scripts see it ------------

// Invokes a member by name; `args` in their natural order.
void invoke(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  check(fmt::format("GetIDsOfNames {}", narrow(name)),
        object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  check(fmt::format("Invoke {}", narrow(name)),
        object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr));
}

VARIANT long_argument(LONG n) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

// An object-valued member, as an IDispatch the caller releases.
void object_member(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args, ComRef<IDispatch>& out) {
  Variant result;
  invoke(object, name, flags, std::move(args), result.put());
  if (result.get().vt != VT_DISPATCH || result.get().pdispVal == nullptr)
    throw WmiError(fmt::format("{} is not an object", narrow(name)), static_cast<std::int32_t>(E_UNEXPECTED));
  check("QueryInterface", result.get().pdispVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out.put())));
}

json scalar_member(IDispatch* object, const wchar_t* name) {
  Variant result;
  invoke(object, name, DISPATCH_PROPERTYGET, {}, result.put());
  const VARIANT& v = result.get();
  switch (v.vt) {
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    case VT_I4: return static_cast<std::int64_t>(v.lVal);
    case VT_INT: return static_cast<std::int64_t>(v.intVal);
    case VT_BSTR: return v.bstrVal == nullptr ? std::string() : narrow(std::wstring(v.bstrVal, ::SysStringLen(v.bstrVal)));
    case VT_DATE: {
      SYSTEMTIME time{};
      if (!::VariantTimeToSystemTime(v.date, &time)) return nullptr;
      return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", time.wYear, time.wMonth, time.wDay, time.wHour,
                         time.wMinute, time.wSecond);
    }
    default: return nullptr;
  }
}

std::int64_t count_of(IDispatch* collection) {
  const json count = scalar_member(collection, L"Count");
  return count.is_number_integer() ? count.get<std::int64_t>() : 0;
}

void create_object(const wchar_t* prog_id, ComRef<IDispatch>& out) {
  CLSID clsid{};
  check(fmt::format("CLSIDFromProgID {}", narrow(prog_id)), ::CLSIDFromProgID(prog_id, &clsid));
  check(fmt::format("CoCreateInstance {}", narrow(prog_id)),
        ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(out.put())));
}

void update_searcher(ComRef<IDispatch>& searcher) {
  ComRef<IDispatch> session;
  create_object(L"Microsoft.Update.Session", session);
  object_member(session.get(), L"CreateUpdateSearcher", DISPATCH_METHOD, {}, searcher);
}

json wua_search(const std::string& criteria) {
  const ComApartment apartment;
  ComRef<IDispatch> searcher;
  update_searcher(searcher);
  Bstr text(criteria);
  VARIANT argument;
  ::VariantInit(&argument);
  argument.vt = VT_BSTR;
  argument.bstrVal = text.get();
  ComRef<IDispatch> result;
  object_member(searcher.get(), L"Search", DISPATCH_METHOD, {argument}, result);
  ComRef<IDispatch> updates;
  object_member(result.get(), L"Updates", DISPATCH_PROPERTYGET, {}, updates);
  json out = json::array();
  for (LONG i = 0, n = static_cast<LONG>(count_of(updates.get())); i < n; ++i) {
    ComRef<IDispatch> update;
    object_member(updates.get(), L"Item", DISPATCH_PROPERTYGET, {long_argument(i)}, update);
    ComRef<IDispatch> ids;
    object_member(update.get(), L"KBArticleIDs", DISPATCH_PROPERTYGET, {}, ids);
    json kbs = json::array();
    for (LONG k = 0, m = static_cast<LONG>(count_of(ids.get())); k < m; ++k) {
      Variant id;
      invoke(ids.get(), L"Item", DISPATCH_PROPERTYGET, {long_argument(k)}, id.put());
      if (id.get().vt == VT_BSTR && id.get().bstrVal != nullptr) kbs.push_back(narrow(id.get().bstrVal));
    }
    out.push_back(json{{"Title", scalar_member(update.get(), L"Title")},
                       {"Installed", scalar_member(update.get(), L"IsInstalled")},
                       {"KBArticleIDs", kbs},
                       {"Present", scalar_member(update.get(), L"IsPresent")},
                       {"RebootRequired", scalar_member(update.get(), L"RebootRequired")},
                       {"IsHidden", scalar_member(update.get(), L"IsHidden")}});
  }
  return out;
}

json wua_history() {
  const ComApartment apartment;
  ComRef<IDispatch> searcher;
  update_searcher(searcher);
  Variant total;
  invoke(searcher.get(), L"GetTotalHistoryCount", DISPATCH_METHOD, {}, total.put());
  const LONG count = total.get().vt == VT_I4 ? total.get().lVal : 0;
  json out = json::array();
  if (count <= 0) return out;
  ComRef<IDispatch> entries;
  object_member(searcher.get(), L"QueryHistory", DISPATCH_METHOD, {long_argument(0), long_argument(count)}, entries);
  for (LONG i = 0, n = static_cast<LONG>(count_of(entries.get())); i < n; ++i) {
    ComRef<IDispatch> entry;
    object_member(entries.get(), L"Item", DISPATCH_PROPERTYGET, {long_argument(i)}, entry);
    out.push_back(json{{"HResult", scalar_member(entry.get(), L"HResult")},
                       {"Title", scalar_member(entry.get(), L"Title")},
                       {"Date", scalar_member(entry.get(), L"Date")}});
  }
  return out;
}

json wua_last_search_success_date() {
  const ComApartment apartment;
  ComRef<IDispatch> automatic;
  create_object(L"Microsoft.Update.AutoUpdate", automatic);
  ComRef<IDispatch> results;
  object_member(automatic.get(), L"Results", DISPATCH_PROPERTYGET, {}, results);
  return scalar_member(results.get(), L"LastSearchSuccessDate");
}

}  // namespace

namespace host_operations {

Table windows_query_operations() {
  return {
      {"win32.memory_status", [](std::string_view, const json&, const json&) { return memory_status(); }},
      {"net.local_groups", [](std::string_view, const json&, const json&) { return local_groups(); }},
      {"net.local_group_members",
       [](std::string_view op, const json& a, const json&) { return local_group_members(text_argument(op, a, 0)); }},
      {"net.resolve_ipv4",
       [](std::string_view op, const json& a, const json&) { return resolve_ipv4(text_argument(op, a, 0)); }},
      {"net.best_interface",
       [](std::string_view op, const json& a, const json&) { return best_interface(text_argument(op, a, 0)); }},
      {"firmware.enable_privileges",
       [](std::string_view, const json&, const json&) { return enable_firmware_privileges(); }},
      {"firmware.variable",
       [](std::string_view op, const json& a, const json&) {
         return firmware_variable(text_argument(op, a, 0), text_argument(op, a, 1));
       }},
      {"fs_redirection.disable", [](std::string_view, const json&, const json&) { return disable_fs_redirection(); }},
      {"fs_redirection.revert",
       [](std::string_view op, const json& a, const json&) {
         if (!a.is_array() || a.empty()) throw HoldraError(std::string(op) + " takes one argument");
         return revert_fs_redirection(a[0]);
       }},
      {"wua.search",
       [](std::string_view op, const json& a, const json&) {
         const std::string criteria = text_argument(op, a, 0);
         return update_agent_call([&] { return wua_search(criteria); });
       }},
      {"wua.history",
       [](std::string_view, const json&, const json&) { return update_agent_call([] { return wua_history(); }); }},
      {"wua.last_search_success_date",
       [](std::string_view, const json&, const json&) {
         return update_agent_call([] { return wua_last_search_success_date(); });
       }},
  };
}

}  // namespace host_operations

}  // namespace holdra
