#pragma once
// Pure text forms used around the keys: the canonical text that the server
// signs, and the escape rules of the --server-public-key argument.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

// The two signature fields a key-delivery response carries.
inline constexpr std::string_view CHALLENGE_RESPONSE_PUBLIC = "challenge_response_public";
inline constexpr std::string_view CHALLENGE_RESPONSE_TAVRIN = "challenge_response_tavrin";

// A number's text the way the server writes it: shortest round-trip digits, a
// point and one digit for whole values ("2.0"), exponent form below 1e-4 and
// from 1e16 on ("1e-05", "1.5e+16"), "inf", "-inf", "nan".
std::string float_text(double value);

// Every value replaced by its text form, recursively: strings as they are,
// integers in decimal, floats by float_text, true/false/null as "True",
// "False", "None"; objects and arrays keep their shape and order. Throws
// JsonDepthError for a value nested deeper than MAX_JSON_DEPTH.
json text_form(const json& value);

// The message both signatures of a key-delivery response cover: the object
// without the two signature fields, in text form, serialised with ", " and
// ": " separators, on one line, with every character outside printable ASCII
// escaped (\n, \", \\ and the like, else \u followed by four lower-case hex
// digits, surrogate pairs beyond the first plane). Throws HoldraError when the
// response is not an object, JsonDepthError when it nests deeper than
// MAX_JSON_DEPTH.
std::string canonical_text(const json& response);

// Turns string escapes into the characters they stand for: \\ \' \" \a \b \f
// \n \r \t \v, \ooo (octal), \xhh, \uXXXX, \UXXXXXXXX; a backslash before a
// line feed removes both; any other backslash stays as it is. Code points
// above 0x7f come out as UTF-8. Throws UsageError on a truncated escape or one
// that cannot be read.
std::string unescape_string_escapes(std::string_view text);

}  // namespace holdra
