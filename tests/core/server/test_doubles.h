#pragma once
// Stand-ins for the network environment and the clock of PAC evaluation.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/server/network_environment.h"

namespace holdra::testing {

class FakeNetwork final : public NetworkEnvironment {
 public:
  explicit FakeNetwork(std::map<std::string, std::string> names = {}, std::string domain = "")
      : names_(std::move(names)), domain_(std::move(domain)) {}
  std::optional<std::string> resolve(const std::string& host) override {
    resolved.push_back(host);
    if (on_lookup) on_lookup();
    auto it = names_.find(host);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }
  std::string my_ip_address() override { return "10.9.8.7"; }
  std::string host_domain() override { return domain_; }

  std::vector<std::string> resolved;
  std::function<void()> on_lookup;  // a slow name server moves a clock on here

 private:
  std::map<std::string, std::string> names_;
  std::string domain_;
};

// Wall time fixed; every read of the monotonic time moves it on by 100 ms, so a
// script that never ends reaches its time limit after a bounded number of
// checks, without the test waiting.
class SteppingClock final : public Clock {
 public:
  wall_time now() const override { return wall_time{std::chrono::seconds{1700000000}}; }
  mono_time monotonic() const override { return mono_time{} + std::chrono::milliseconds{100} * ++reads_; }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  mutable std::atomic<long> reads_{0};
};

}  // namespace holdra::testing
