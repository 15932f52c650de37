#pragma once
// How recorded values are compared and how they are written as JSON text.
//
// Recordings are JSON files that people read, diff and edit by hand. Two kinds
// of value have no plain JSON text and are written as a one-member marker
// object instead, holding base64:
//   {"$bytes": "..."}  a byte string (a JSON binary value)
//   {"$raw": "..."}    a text that is not valid UTF-8 (a command's output may be
//                      anything); it reads back as the same text, byte for byte
// A genuine one-member object whose key is one of the markers is written as
// {"$object": {...}} so that it cannot be taken for one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"

namespace holdra {

using json = nlohmann::ordered_json;

// The value with bytes and non-UTF-8 texts replaced by their markers.
json encode_record_value(const json& value);
// The inverse of encode_record_value; a malformed marker is kept as it is.
json decode_record_value(const json& value);

// A hash of the content of a value: object members in any order give the same
// hash, and so do numbers that compare equal (1 and 1.0).
std::uint64_t structural_hash(const json& value);
// Equality of content with object members in any order.
bool structurally_equal(const json& a, const json& b);

// Compact JSON text for log lines and messages; never throws (bad UTF-8 is
// replaced).
std::string json_text(const json& value);

bool is_valid_utf8(std::string_view text);

}  // namespace holdra
