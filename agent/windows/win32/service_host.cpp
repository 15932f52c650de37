#include "windows/win32/service_host.h"

#include <windows.h>

#include <atomic>
#include <exception>

#include "core/base/constants.h"
#include "core/base/logger.h"
#include "windows/windows_service.h"

namespace holdra {

namespace {

// The service manager reached through SetServiceStatus.
class ScmServiceManager final : public ServiceManager {
 public:
  explicit ScmServiceManager(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  void report(const ServiceStatusReport& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (status.state) {
      case ServiceState::start_pending: s.dwCurrentState = SERVICE_START_PENDING; break;
      case ServiceState::running: s.dwCurrentState = SERVICE_RUNNING; break;
      case ServiceState::stop_pending: s.dwCurrentState = SERVICE_STOP_PENDING; break;
      case ServiceState::stopped: s.dwCurrentState = SERVICE_STOPPED; break;
    }
    s.dwControlsAccepted = status.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_exit_code;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = static_cast<DWORD>(status.wait_hint.count());
    ::SetServiceStatus(handle_, &s);
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
};

// The dispatcher calls back without a context: what the service main needs
// lives here for the one service of the process.
struct ServiceRun {
  const std::function<void()>* work = nullptr;
  std::function<void()> request_stop;
  std::atomic<WindowsService*> service{nullptr};
  std::exception_ptr failure;
};
ServiceRun g_run;

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  WindowsService* service = g_run.service;
  if (service == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return service->control(control) ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, wchar_t**) {
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(L"", control_handler, nullptr);
  if (handle == nullptr) return;
  ScmServiceManager manager(handle);
  WindowsService service(manager, g_run.request_stop);
  g_run.service = &service;
  try {
    service.run(*g_run.work);
  } catch (...) {
    g_run.failure = std::current_exception();
  }
  // Stopped: the dispatcher returns on the main thread; no control reaches this frame any more.
  g_run.service = nullptr;
}

}  // namespace

bool run_as_windows_service(const std::function<void()>& work, std::function<void()> request_stop) {
  g_run.work = &work;
  g_run.request_stop = std::move(request_stop);
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
    get_logger(AGENT_LOG_NAME)->warning("Cannot reach the service manager ({}); running as a console program",
                                        ::GetLastError());
    return false;
  }
  if (g_run.failure) std::rethrow_exception(g_run.failure);
  return true;
}

}  // namespace holdra
