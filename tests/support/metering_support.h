#pragma once
// Helpers of the metering tests: a home with var/, a clock set to a given UTC
// stamp, and samplers that answer from a list of prepared samples.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/json_file.h"
#include "core/base/time_utils.h"
#include "support/temp_dir.h"

namespace holdra::testing {

using json = nlohmann::ordered_json;

inline Clock::wall_time at(const std::string& stamp) { return format_str_to_datetime(stamp); }

// Successive answers, the last one repeating; an answer {"throw": text} fails.
class SampleSequence {
 public:
  explicit SampleSequence(std::vector<json> answers) : answers_(std::move(answers)) {}
  json next() {
    std::lock_guard lock(mutex_);
    const json answer = answers_.at(std::min(taken_, answers_.size() - 1));
    ++taken_;
    if (answer.is_object() && answer.contains("throw")) throw HoldraError(answer["throw"].get<std::string>());
    return answer;
  }
  std::function<json()> sampler() {
    return [this] { return next(); };
  }
  std::size_t taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> answers_;
  std::size_t taken_ = 0;
};

inline json read_var(const TempDir& home, const std::string& name) {
  auto data = read_json_file(home / ("var/" + name), false, true);
  return data ? *data : json();
}

}  // namespace holdra::testing
