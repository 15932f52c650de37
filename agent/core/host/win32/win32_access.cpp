// The service manager's answer about one service, file version resources and
// long path names.

#include <windows.h>
#include <winver.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/system_calls.h"
#include "core/host/win32/wide_text.h"
#include "core/host/win32/windows_access.h"

namespace holdra {

namespace {

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw HoldraError(fmt::format("{}: {}", what, win32_error_text(err)));
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

std::string state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "SERVICE_STOPPED";
    case SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return "SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return "SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return "SERVICE_PAUSED";
    default: return fmt::format("SERVICE_STATE_{}", state);
  }
}

json service_status(const std::string& name) {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) fail("Cannot open the service manager", ::GetLastError());
  const ServiceHandle service(::OpenServiceW(manager.get(), widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) fail("Cannot open the service " + name, ::GetLastError());
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service.get(), &status)) fail("Cannot ask the state of " + name, ::GetLastError());
  return state_name(status.dwCurrentState);
}

std::string status_word(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start_pending";
    case SERVICE_STOP_PENDING: return "stop_pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue_pending";
    case SERVICE_PAUSE_PENDING: return "pause_pending";
    case SERVICE_PAUSED: return "paused";
    default: return fmt::format("state_{}", state);
  }
}

std::string start_type_word(DWORD start_type) {
  switch (start_type) {
    case SERVICE_AUTO_START: return "automatic";
    case SERVICE_DEMAND_START: return "manual";
    case SERVICE_DISABLED: return "disabled";
    case SERVICE_BOOT_START: return "boot";
    case SERVICE_SYSTEM_START: return "system";
    default: return fmt::format("start_type_{}", start_type);
  }
}

// A buffer the size a first call asked for, filled by a second one.
template <typename Query>
std::vector<BYTE> sized_query(const std::string& what, Query query) {
  DWORD needed = 0;
  query(nullptr, 0, &needed);
  const DWORD first_error = ::GetLastError();
  if (first_error != ERROR_INSUFFICIENT_BUFFER) fail(what, first_error);
  std::vector<BYTE> buffer(needed);
  if (!query(buffer.data(), needed, &needed)) fail(what, ::GetLastError());
  return buffer;
}

// One service of an open manager, as service_info gives it.
json describe_service(SC_HANDLE manager, const std::string& name) {
  const ServiceHandle service(
      ::OpenServiceW(manager, widen(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) fail("Cannot open the service " + name, ::GetLastError());
  const auto config_buffer = sized_query("Cannot read the configuration of " + name,
                                         [&](BYTE* data, DWORD size, DWORD* needed) {
                                           return ::QueryServiceConfigW(
                                               service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size,
                                               needed);
                                         });
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config_buffer.data());
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof(status), &needed))
    fail("Cannot ask the state of " + name, ::GetLastError());
  std::string description;
  try {
    const auto description_buffer =
        sized_query("Cannot read the description of " + name, [&](BYTE* data, DWORD size, DWORD* wanted) {
          return ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, data, size, wanted);
        });
    const auto* text = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description_buffer.data());
    if (text->lpDescription != nullptr) description = narrow(text->lpDescription);
  } catch (const HoldraError&) {
    // A service without a description is still described.
  }
  const auto text = [](const wchar_t* value) { return value == nullptr ? std::string() : narrow(value); };
  return json{{"name", name},
              {"display_name", text(config->lpDisplayName)},
              {"path", text(config->lpBinaryPathName)},
              {"username", text(config->lpServiceStartName)},
              {"start_type", start_type_word(config->dwStartType)},
              {"pid", status.dwProcessId},
              {"status", status_word(status.dwCurrentState)},
              {"description", description}};
}

json service_info(const std::string& name) {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) fail("Cannot open the service manager", ::GetLastError());
  return describe_service(manager.get(), name);
}

// Every Win32 service the manager lists. A service whose configuration cannot
// be read (access denied) keeps what the listing itself tells.
json service_list() {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (manager.get() == nullptr) fail("Cannot open the service manager", ::GetLastError());
  json services = json::array();
  DWORD resume = 0;
  while (true) {
    DWORD needed = 0;
    DWORD count = 0;
    std::vector<BYTE> buffer(64 * 1024);
    const BOOL done = ::EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                                              &resume, nullptr);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (!done && error != ERROR_MORE_DATA) fail("Cannot list the services", error);
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const std::string name = narrow(entries[i].lpServiceName);
      try {
        services.push_back(describe_service(manager.get(), name));
      } catch (const HoldraError&) {
        const auto& status = entries[i].ServiceStatusProcess;
        services.push_back(json{{"name", name},
                                {"display_name", narrow(entries[i].lpDisplayName)},
                                {"path", nullptr},
                                {"username", nullptr},
                                {"start_type", nullptr},
                                {"pid", status.dwProcessId},
                                {"status", status_word(status.dwCurrentState)},
                                {"description", nullptr}});
      }
    }
    if (done) return services;
  }
}

json environment_variable(const std::string& name) {
  const std::wstring wide = widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return nullptr;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (length == 0 || length >= size) return nullptr;
  value.resize(length);
  return narrow(value);
}

json file_version(const std::string& path) {
  const std::wstring wide = widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) fail("No version resource in " + path, ::GetLastError());
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) fail("Cannot read the version of " + path, ::GetLastError());
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    throw HoldraError("No fixed version information in " + path);
  return fmt::format("{}.{}.{}.{}", info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                     info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
}

json long_path(const std::string& path) {
  const std::wstring wide = widen(path);
  DWORD size = ::GetLongPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) fail("Cannot get the long path name of " + path, ::GetLastError());
  std::wstring out(size, L'\0');
  size = ::GetLongPathNameW(wide.c_str(), out.data(), size);
  if (size == 0 || size >= out.size()) fail("Cannot get the long path name of " + path, ::GetLastError());
  out.resize(size);
  return narrow(out);
}

}  // namespace

namespace host_operations {

Table win32_operations() {
  return {
      {"service.status",
       [](std::string_view op, const json& a, const json&) { return service_status(text_argument(op, a, 0)); }},
      {"service.info",
       [](std::string_view op, const json& a, const json&) { return service_info(text_argument(op, a, 0)); }},
      {"service.list", [](std::string_view, const json&, const json&) { return service_list(); }},
      {"win32.environment_variable",
       [](std::string_view op, const json& a, const json&) { return environment_variable(text_argument(op, a, 0)); }},
      {"win32.file_version",
       [](std::string_view op, const json& a, const json&) { return file_version(text_argument(op, a, 0)); }},
      {"win32.long_path",
       [](std::string_view op, const json& a, const json&) { return long_path(text_argument(op, a, 0)); }},
  };
}

}  // namespace host_operations

}  // namespace holdra
