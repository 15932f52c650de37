#pragma once
// Base64 with padding, standard or URL-safe alphabet.

#include <optional>
#include <string>
#include <string_view>

namespace holdra {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Nothing when `text` is not padded base64 of the alphabet. With
// `skip_whitespace`, blanks and line breaks between symbols are ignored
// (wrapped text); otherwise they make the text invalid.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         bool skip_whitespace = false);

}  // namespace holdra
