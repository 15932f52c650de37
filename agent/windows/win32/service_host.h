#pragma once
// The Windows service manager's side of the agent (Windows only).

#include <functional>

namespace holdra {

// When the service manager started this process: runs `work` as the
// service's work (WindowsService tells the manager its states) and returns
// true once the service has stopped; a stop or shutdown control calls
// `request_stop`. When the process was started otherwise (from a console),
// returns false at once without running anything.
bool run_as_windows_service(const std::function<void()>& work, std::function<void()> request_stop);

}  // namespace holdra
