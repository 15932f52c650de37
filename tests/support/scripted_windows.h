#pragma once
// A Windows computer made of answers per operation, for tests of the logic
// over the routed calls: each operation name ("wmi.query", "net.local_groups")
// has a handler given the call's arguments; the calls made are kept in order.
// An operation without a handler fails the test as if it had reached the system.
//
//   ScriptedWindows win;
//   win.on("service.status", [](const json&, const json&) { return json("SERVICE_RUNNING"); });
//   win.wmi_class("Win32_Processor", {{{"LoadPercentage", 50}}});

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/replay_case.h"

namespace holdra::testing {

class ScriptedWindows : public UnreachableSystemCalls {
 public:
  using Handler = std::function<json(const json& args, const json& kwargs)>;

  struct Call {
    std::string operation;
    json args;
    json kwargs;
  };

  std::string platform() const override { return "windows"; }

  json call(std::string_view operation, const json& args, const json& kwargs) override {
    calls.push_back({std::string(operation), args, kwargs});
    auto found = handlers_.find(std::string(operation));
    if (found == handlers_.end()) return reached(operation);
    return found->second(args, kwargs);
  }

  ScriptedWindows& on(const std::string& operation, Handler handler) {
    handlers_[operation] = std::move(handler);
    return *this;
  }

  // WMI answers by class name (any namespace), with the selection applied as
  // WMI does (properties the class lacks left out); WMI running.
  ScriptedWindows& wmi_class(const std::string& class_name, json instances) {
    classes_[class_name] = std::move(instances);
    on("service.status", [](const json&, const json&) { return json("SERVICE_RUNNING"); });
    on("wmi.query", [this](const json& args, const json&) -> json {
      auto found = classes_.find(args.at(1).get<std::string>());
      if (found == classes_.end()) return json::array();
      json out = json::array();
      for (const auto& instance : found->second) {
        if (!args.at(2).is_array()) {
          out.push_back(instance);
          continue;
        }
        json record = json::object();
        for (const auto& name : args.at(2))
          if (instance.contains(name.get<std::string>())) record[name.get<std::string>()] = instance[name.get<std::string>()];
        out.push_back(record);
      }
      return out;
    });
    return *this;
  }

  // The operations called, in order.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.operation);
    return out;
  }

  std::vector<Call> calls;

 private:
  std::map<std::string, Handler> handlers_;
  std::map<std::string, json> classes_;
};

}  // namespace holdra::testing
