#include "linux/tool_output.h"

#include "core/base/errors.h"
#include "core/base/system_calls.h"

namespace holdra {

namespace {

const json& field(const json& answer, const char* name) {
  if (!answer.is_object() || !answer.contains(name) || !answer[name].is_string())
    throw HoldraError("Not a command answer: " + answer.dump(-1, ' ', false, json::error_handler_t::replace));
  return answer[name];
}

}  // namespace

std::string command_stdout(const json& answer) { return field(answer, "stdout").get<std::string>(); }

std::string command_stderr(const json& answer) { return field(answer, "stderr").get<std::string>(); }

bool command_finished(const json& answer) {
  return answer.is_object() && answer.contains("exit_code") && answer["exit_code"].is_number_integer() &&
         answer["exit_code"].get<std::int64_t>() != -1;
}

namespace {

std::string text_or_throw(const json& text, std::string_view path) {
  if (!text.is_string()) throw FileError("Cannot read " + std::string(path));
  return text.get<std::string>();
}

}  // namespace

std::string read_text_file(LinuxCalls sys, std::string_view path) {
  return text_or_throw(sys.read_file(std::string(path)), path);
}

std::string read_user_text_file(LinuxCalls sys, std::string_view path) {
  return text_or_throw(sys.read_user_file(std::string(path)), path);
}

}  // namespace holdra
