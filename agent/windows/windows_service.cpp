#include "windows/windows_service.h"

namespace holdra {

WindowsService::WindowsService(ServiceManager& manager, std::function<void()> request_stop)
    : manager_(manager), request_stop_(std::move(request_stop)) {}

void WindowsService::report(ServiceState state, std::uint32_t win32_exit_code, std::uint32_t service_exit_code) {
  const bool pending = state == ServiceState::start_pending || state == ServiceState::stop_pending;
  ServiceStatusReport next;
  next.state = state;
  next.accepts_stop = state == ServiceState::running;
  next.win32_exit_code = win32_exit_code;
  next.service_exit_code = service_exit_code;
  next.checkpoint = pending ? (current_.state == state ? current_.checkpoint + 1 : 1) : 0;
  next.wait_hint = state == ServiceState::start_pending  ? START_WAIT_HINT
                   : state == ServiceState::stop_pending ? STOP_WAIT_HINT
                                                         : std::chrono::milliseconds{0};
  current_ = next;
  manager_.report(current_);
}

void WindowsService::run(const std::function<void()>& work) {
  {
    std::lock_guard lock(mutex_);
    current_ = ServiceStatusReport{};
    current_.state = ServiceState::stopped;  // so that the first pending report has checkpoint 1
    report(ServiceState::start_pending);
    report(ServiceState::running);
  }
  auto finish = [this] {
    std::lock_guard lock(mutex_);
    if (stop_requested_)
      report(ServiceState::stopped);
    else
      report(ServiceState::stopped, ERROR_SERVICE_SPECIFIC_EXIT, STOPPED_ON_ITS_OWN);
  };
  try {
    work();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

bool WindowsService::control(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  switch (static_cast<ServiceControl>(code)) {
    case ServiceControl::stop:
    case ServiceControl::shutdown:
      if (current_.state == ServiceState::running) {
        stop_requested_ = true;
        report(ServiceState::stop_pending);
        request_stop_();
      } else if (current_.state == ServiceState::stop_pending) {
        report(ServiceState::stop_pending);  // still stopping: the checkpoint moves on
      } else {
        manager_.report(current_);
      }
      return true;
    case ServiceControl::interrogate:
      manager_.report(current_);
      return true;
  }
  return false;
}

}  // namespace holdra
