#include "core/base/json_text.h"

#include <fmt/format.h>

namespace holdra {

JsonDepthError::JsonDepthError()
    : HoldraError(fmt::format("the JSON document nests objects and arrays deeper than {} levels", MAX_JSON_DEPTH)) {}

void check_json_depth(int depth) {
  if (depth > MAX_JSON_DEPTH) throw JsonDepthError();
}

namespace {

void append_spaced_at(std::string& out, const json& value, JsonKeyWriter key, JsonScalarWriter scalar, int depth) {
  if (!value.is_structured()) {
    scalar(out, value);
    return;
  }
  check_json_depth(depth);
  const bool object = value.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (object) {
      key(out, it.key());
      out += ": ";
    }
    append_spaced_at(out, it.value(), key, scalar, depth + 1);
  }
  out += object ? '}' : ']';
}

}  // namespace

void append_spaced_json(std::string& out, const json& value, JsonKeyWriter key, JsonScalarWriter scalar) {
  append_spaced_at(out, value, key, scalar, 1);
}

json parse_json_text(std::string_view text) {
  // One pass over the text before the parser builds anything: the nesting of
  // a JSON document is that of its brackets outside strings. (The parser's
  // callback could count it too, but the library's callback parser rescans a
  // container at the end of every object in it, which makes a list of a
  // million empty objects take minutes.) Text that is not JSON is left to the
  // parser to refuse.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The parser takes a NUL byte for the end of the text, which would accept
    // "{...}\0garbage"; JSON has no place for one, even inside a string.
    if (c == '\0') throw json::parse_error::create(101, i + 1, "syntax error: a NUL byte in the text", nullptr);
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      check_json_depth(++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return json::parse(text);
  } catch (const json::out_of_range& e) {
    // A number beyond the range of a double ("1e999"): no JSON writer makes
    // one, and callers refuse it as they refuse other text that is not JSON.
    throw json::parse_error::create(101, 0, e.what(), nullptr);
  }
}

}  // namespace holdra
