#pragma once
// The stop signal of a Windows host: one event of the process, set by the
// service's stop or shutdown control, or by Ctrl+C, Ctrl+Break or the closing
// of the console when the agent runs in one (the Windows SIGTERM and SIGINT).

#include <windows.h>

#include "core/runtime/stop_signals.h"

namespace holdra {

class WindowsStopSignals : public StopSignals {
 public:
  WindowsStopSignals();
  ~WindowsStopSignals() override;
  WindowsStopSignals(const WindowsStopSignals&) = delete;
  WindowsStopSignals& operator=(const WindowsStopSignals&) = delete;

  bool wait(std::chrono::milliseconds timeout) override;
  void wake() override;
  void recheck() override;

  // Asks the agent of this process to stop; safe from any thread, also before
  // the launcher waits (the request is kept).
  static void request_stop();
  // Whether the stop was asked, without waiting and without taking it.
  static bool stop_requested();
  // Makes Ctrl+C, Ctrl+Break and closing the console request the stop.
  static void stop_on_console_controls();

 private:
  HANDLE woken_;    // wake(): the task manager stopped the agent
  HANDLE recheck_;  // recheck(): one wait ends without a stop
};

}  // namespace holdra
