#include "core/base/json_text.h"

#include <fmt/format.h>

namespace holdra {

JsonDepthError::JsonDepthError()
    : HoldraError(fmt::format("the JSON document nests objects and arrays deeper than {} levels", MAX_JSON_DEPTH)) {}

void check_json_depth(int depth) {
  if (depth > MAX_JSON_DEPTH) throw JsonDepthError();
}

json parse_json_text(std::string_view text) {
  // `depth` counts the containers around the one being opened: 0 for the document itself.
  const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
      check_json_depth(depth + 1);
    return true;
  };
  return json::parse(text, limit);
}

}  // namespace holdra
