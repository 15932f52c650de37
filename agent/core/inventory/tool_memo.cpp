#include "core/inventory/tool_memo.h"

namespace holdra {

namespace {

bool text_list(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

}  // namespace

bool ToolMemo::remembered(std::string_view operation, const json& args) const {
  if (!args.is_array() || args.empty()) return false;
  const json& first = args.front();
  if (operation == "command.shell")
    return shell_lines_ && first.is_string() && shell_lines_(first.get<std::string>());
  std::vector<std::string> argv;
  if (operation != "command.run" || !text_list(first, argv)) return false;
  return commands_ && commands_(argv);
}

json ToolMemo::remembered_answer(std::string_view operation, const json& args, const json& kwargs) {
  // The time limit is not part of the key: the same listing answers whoever asks.
  std::string key = std::string(operation) + '\0' + args.dump();
  if (kwargs.is_object() && kwargs.contains("environment")) key += '\0' + kwargs["environment"].dump();
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(key); it != answers_.end()) {
      if (it->second.failure) std::rethrow_exception(it->second.failure);
      return it->second.value;
    }
  }
  Answer answer;
  try {
    answer.value = inner_.call(operation, args, kwargs);
  } catch (...) {
    answer.failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  const Answer& kept = answers_.emplace(key, std::move(answer)).first->second;
  if (kept.failure) std::rethrow_exception(kept.failure);
  return kept.value;
}

json ToolMemo::pipeline(const json& args, const json& kwargs) {
  const json& stages = args.is_array() && !args.empty() ? args.front() : json();
  const bool fed = kwargs.is_object() && kwargs.contains("input");
  if (fed || !stages.is_array() || stages.empty() || !remembered("command.run", json::array({stages.front()})))
    return inner_.call("command.pipeline", args, kwargs);
  json first_kwargs = json::object();
  if (kwargs.is_object()) {
    for (const char* name : {"timeout_ms", "environment"})
      if (kwargs.contains(name)) first_kwargs[name] = kwargs[name];
  }
  const json first = remembered_answer("command.run", json::array({stages.front()}), first_kwargs);
  if (stages.size() == 1) return first;
  json rest_kwargs = kwargs.is_object() ? kwargs : json::object();
  rest_kwargs["input"] = first.is_object() ? first.value("stdout", "") : "";
  json rest = json::array();
  for (std::size_t i = 1; i < stages.size(); ++i) rest.push_back(stages[i]);
  json answer = inner_.call("command.pipeline", json::array({rest}), rest_kwargs);
  // What the first program wrote on standard error belongs to the pipeline's.
  if (answer.is_object() && first.is_object() && first.value("stderr", "") != "")
    answer["stderr"] = first.value("stderr", "") + answer.value("stderr", "");
  return answer;
}

json ToolMemo::call(std::string_view operation, const json& args, const json& kwargs) {
  if (operation == "command.pipeline") return pipeline(args, kwargs);
  if (!remembered(operation, args)) return inner_.call(operation, args, kwargs);
  return remembered_answer(operation, args, kwargs);
}

}  // namespace holdra
