#pragma once
// The agent as a Windows service, as logic: which status the service tells the
// service manager and when, and what a control does. The calls to the real
// service manager are in win32/service_host.cpp (Windows only); this part runs
// everywhere, so that its tests run on Linux over a fake manager.
//
// Life of the service process: start pending, then running once the agent's
// work begins; a stop or shutdown control (accepted only while running) turns
// it to stop pending and asks the agent to stop, as SIGTERM does on Linux;
// when the work returns the service is stopped. A service that stops on its
// own (the periodic hard restart, a self-update, a start-up failure after its
// pause) tells the manager it ended with a service-specific error, so that the
// service's recovery actions start it again, as a service manager that
// restarts an ended process does elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace holdra {

enum class ServiceState { start_pending, running, stop_pending, stopped };

// The service manager's codes of the controls the agent handles.
enum class ServiceControl : std::uint32_t { stop = 1, interrogate = 4, shutdown = 5 };

// The Win32 exit code that says: see the service-specific code.
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_EXIT = 1066;
// The service-specific code of a service that stopped on its own.
inline constexpr std::uint32_t STOPPED_ON_ITS_OWN = 1;

// One status as the manager is told it.
struct ServiceStatusReport {
  ServiceState state = ServiceState::start_pending;
  bool accepts_stop = false;  // stop and shutdown controls accepted
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t checkpoint = 0;  // grows while a pending state lasts
  std::chrono::milliseconds wait_hint{0};

  bool operator==(const ServiceStatusReport&) const = default;
};

// What the service tells the system's service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual void report(const ServiceStatusReport& status) = 0;
};

class WindowsService {
 public:
  // The time the manager is told to allow for the start and for the stop; the
  // stop waits for the agent's threads (Launcher::THREAD_TIMEOUT each).
  static constexpr std::chrono::milliseconds START_WAIT_HINT{30'000};
  static constexpr std::chrono::milliseconds STOP_WAIT_HINT{300'000};

  // `request_stop` asks the agent to stop (the stop signal of the launcher);
  // it is called on the control's thread and must not block.
  WindowsService(ServiceManager& manager, std::function<void()> request_stop);

  // The service's work: reports start pending, then running, runs `work`,
  // then reports stopped. An exception of `work` is the caller's after the
  // stopped report.
  void run(const std::function<void()>& work);

  // A control from the manager (on the manager's thread). False: not handled
  // (the manager is told so).
  bool control(std::uint32_t code);

 private:
  void report(ServiceState state, std::uint32_t win32_exit_code = 0, std::uint32_t service_exit_code = 0);

  ServiceManager& manager_;
  std::function<void()> request_stop_;
  std::mutex mutex_;
  ServiceStatusReport current_;
  bool stop_requested_ = false;
};

}  // namespace holdra
