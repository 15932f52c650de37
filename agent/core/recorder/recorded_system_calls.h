#pragma once
// The recorder between the collectors and the system.

#include <string>
#include <string_view>

#include "core/base/system_calls.h"

namespace holdra {

class RemockerCfg;

// Routes every call through `cfg` under the name "<platform>.<operation>", the
// platform being the configuration's (the host's while recording, the
// recording's in replay), so that a recording reads as the list of what the
// collectors asked; `real` answers when the mode runs the system.
class RecordedSystemCalls : public SystemCalls {
 public:
  RecordedSystemCalls(SystemCalls& real, RemockerCfg& cfg) : real_(real), cfg_(cfg) {}

  RemockerCfg& cfg() const { return cfg_; }

  std::string platform() const override;
  json call(std::string_view operation, const json& args, const json& kwargs) override;

 private:
  SystemCalls& real_;
  RemockerCfg& cfg_;
};

}  // namespace holdra
