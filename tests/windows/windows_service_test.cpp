#include "windows/windows_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace holdra {
namespace {

using std::chrono::milliseconds;
using S = ServiceState;

// Records what the service tells the manager.
class FakeManager : public ServiceManager {
 public:
  void report(const ServiceStatusReport& status) override {
    std::lock_guard lock(mutex_);
    reports.push_back(status);
    changed_.notify_all();
  }
  void wait_for_state(ServiceState state) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !reports.empty() && reports.back().state == state; });
  }
  std::vector<ServiceState> states() {
    std::lock_guard lock(mutex_);
    std::vector<ServiceState> out;
    for (const auto& r : reports) out.push_back(r.state);
    return out;
  }
  std::vector<ServiceStatusReport> reports;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The agent's work: runs until asked to stop (or returns at once).
class Work {
 public:
  void request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  void run_until_stopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_; });
  }
  std::atomic<int> stop_requests{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

ServiceStatusReport status(S state, bool accepts, std::uint32_t win32, std::uint32_t specific, std::uint32_t checkpoint,
                           milliseconds hint) {
  return ServiceStatusReport{state, accepts, win32, specific, checkpoint, hint};
}

TEST(WindowsService, AStopControlStopsTheWorkThroughEveryState) {
  FakeManager manager;
  Work work;
  WindowsService service(manager, [&] {
    ++work.stop_requests;
    work.request_stop();
  });
  std::thread runner([&] { service.run([&] { work.run_until_stopped(); }); });
  manager.wait_for_state(S::running);
  EXPECT_TRUE(service.control(static_cast<std::uint32_t>(ServiceControl::stop)));
  runner.join();

  EXPECT_EQ(manager.reports,
            (std::vector<ServiceStatusReport>{
                status(S::start_pending, false, 0, 0, 1, WindowsService::START_WAIT_HINT),
                status(S::running, true, 0, 0, 0, milliseconds{0}),
                status(S::stop_pending, false, 0, 0, 1, WindowsService::STOP_WAIT_HINT),
                status(S::stopped, false, 0, 0, 0, milliseconds{0}),
            }));
  EXPECT_EQ(work.stop_requests, 1);
}

TEST(WindowsService, ControlsInEachState) {
  struct Case {
    const char* name;
    std::vector<ServiceControl> controls;  // sent once the service runs
    std::vector<ServiceState> states;      // reported, in order
    int stop_requests;
  };
  const std::vector<Case> cases = {
      {"shutdown stops like stop", {ServiceControl::shutdown}, {S::start_pending, S::running, S::stop_pending, S::stopped}, 1},
      {"interrogate repeats the state", {ServiceControl::interrogate, ServiceControl::stop},
       {S::start_pending, S::running, S::running, S::stop_pending, S::stopped}, 1},
      {"a second stop while stopping asks nothing more", {ServiceControl::stop, ServiceControl::stop},
       {S::start_pending, S::running, S::stop_pending, S::stop_pending, S::stopped}, 1},
  };
  for (const auto& c : cases) {
    FakeManager manager;
    Work work;
    WindowsService service(manager, [&] { ++work.stop_requests; });
    std::thread runner([&] { service.run([&] { work.run_until_stopped(); }); });
    manager.wait_for_state(S::running);
    for (auto control : c.controls) EXPECT_TRUE(service.control(static_cast<std::uint32_t>(control))) << c.name;
    work.request_stop();
    runner.join();
    EXPECT_EQ(manager.states(), c.states) << c.name;
    EXPECT_EQ(work.stop_requests, c.stop_requests) << c.name;
    if (c.states.size() > 3 && c.states[c.states.size() - 2] == S::stop_pending &&
        c.states[c.states.size() - 3] == S::stop_pending) {
      EXPECT_EQ(manager.reports[manager.reports.size() - 2].checkpoint, 2u) << "the checkpoint moves on";
    }
  }
}

TEST(WindowsService, UnknownControlsAreNotHandled) {
  FakeManager manager;
  WindowsService service(manager, [] {});
  for (std::uint32_t code : {2u /* pause */, 3u /* continue */, 15u /* preshutdown */, 128u})
    EXPECT_FALSE(service.control(code)) << code;
  EXPECT_TRUE(manager.reports.empty());
}

TEST(WindowsService, WorkThatEndsOnItsOwnIsAnErrorStopSoThatRecoveryRestartsIt) {
  // The periodic hard restart, a self-update, or a start-up failure: no stop control came.
  FakeManager manager;
  WindowsService service(manager, [] {});
  service.run([] {});
  ASSERT_EQ(manager.reports.size(), 3u);
  EXPECT_EQ(manager.reports.back(),
            status(S::stopped, false, ERROR_SERVICE_SPECIFIC_EXIT, STOPPED_ON_ITS_OWN, 0, milliseconds{0}));
  // Stop controls reach nothing once stopped.
  EXPECT_TRUE(service.control(static_cast<std::uint32_t>(ServiceControl::stop)));
  EXPECT_EQ(manager.reports.back().state, S::stopped);
}

TEST(WindowsService, WorkThatThrowsStillReportsStopped) {
  FakeManager manager;
  WindowsService service(manager, [] {});
  EXPECT_THROW(service.run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(manager.states(), (std::vector<ServiceState>{S::start_pending, S::running, S::stopped}));
}

}  // namespace
}  // namespace holdra
