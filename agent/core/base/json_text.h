#pragma once
// JSON text that comes from outside the agent (server answers, signed tokens,
// state files) is read through one parser that bounds its nesting. The
// parser itself does not recurse, but much of what follows does: copying a
// document, serialising it, the canonical text of a signed answer. A few
// hundred kilobytes of "[[[[..." would otherwise overflow the stack in one of
// them before any signature has been checked.
//
// 64 levels: the deepest document the agent reads legitimately (a deployment
// list inside its token, an inventory answer) nests fewer than ten, and 64
// recursive calls cost a few kilobytes of stack at most.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr int MAX_JSON_DEPTH = 64;

// A document nests objects and arrays deeper than MAX_JSON_DEPTH.
class JsonDepthError : public HoldraError {
 public:
  JsonDepthError();
};

// The document of `text`. Throws json::parse_error when it is not JSON (a NUL
// byte anywhere included, which the parser alone would take for the end, and a
// number too large for a double, which it would report as out of range) and
// JsonDepthError when it nests too deep (checked before parsing, so a deep
// document is refused before anything is built from it).
json parse_json_text(std::string_view text);

// Appends `value` as JSON text on one line, with ", " between members and
// elements and ": " after each key: the form the server writes the texts it
// signs and reads. `key` writes a member's name, `scalar` every value that is
// neither an object nor an array; each caller brings its own quoting. Throws
// JsonDepthError for a value nested deeper than MAX_JSON_DEPTH.
using JsonKeyWriter = void (*)(std::string& out, const std::string& key);
using JsonScalarWriter = void (*)(std::string& out, const json& value);
void append_spaced_json(std::string& out, const json& value, JsonKeyWriter key, JsonScalarWriter scalar);

// For code that walks a document recursively: `depth` is the nesting level of
// the object or array about to be entered (1 for the document itself). Throws
// JsonDepthError beyond MAX_JSON_DEPTH.
void check_json_depth(int depth);

}  // namespace holdra
