#include "core/host/win32/stop_signals.h"

#include <algorithm>

#include "core/base/errors.h"
#include "core/host/win32/wide_text.h"

namespace holdra {

namespace {

// Manual reset: a stop, once asked, holds for every later wait.
HANDLE process_stop_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

HANDLE make_event(BOOL manual_reset) {
  HANDLE event = ::CreateEventW(nullptr, manual_reset, FALSE, nullptr);
  if (event == nullptr) throw HoldraError("Cannot create an event: " + win32_error_text(::GetLastError()));
  return event;
}

BOOL WINAPI on_console_control(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      WindowsStopSignals::request_stop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

WindowsStopSignals::WindowsStopSignals() : woken_(make_event(TRUE)), recheck_(make_event(FALSE)) {
  if (process_stop_event() == nullptr)
    throw HoldraError("Cannot create the stop event: " + win32_error_text(::GetLastError()));
}

WindowsStopSignals::~WindowsStopSignals() {
  ::CloseHandle(woken_);
  ::CloseHandle(recheck_);
}

bool WindowsStopSignals::wait(std::chrono::milliseconds timeout) {
  const HANDLE events[3] = {process_stop_event(), woken_, recheck_};
  const DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
  const DWORD got = ::WaitForMultipleObjects(3, events, FALSE, ms);
  return got == WAIT_OBJECT_0 || got == WAIT_OBJECT_0 + 1;
}

void WindowsStopSignals::wake() { ::SetEvent(woken_); }

void WindowsStopSignals::recheck() { ::SetEvent(recheck_); }

void WindowsStopSignals::request_stop() { ::SetEvent(process_stop_event()); }

bool WindowsStopSignals::stop_requested() { return ::WaitForSingleObject(process_stop_event(), 0) == WAIT_OBJECT_0; }

void WindowsStopSignals::stop_on_console_controls() { ::SetConsoleCtrlHandler(on_console_control, TRUE); }

}  // namespace holdra
