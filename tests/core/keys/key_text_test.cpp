#include "core/keys/key_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace holdra {
namespace {

TEST(FloatText, ShortestRoundTripInTheServersForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

TEST(CanonicalText, ServersSignedMessage) {
  struct Case {
    std::string response;  // JSON text as received
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": [true, null], "challenge_response_public": "x"})", R"({"a": "1", "b": ["True", "None"]})"},
      {R"({"challenge_response_tavrin": "t", "z": false, "challenge_response_public": "p", "a": "s"})",
       R"({"z": "False", "a": "s"})"},
      {R"({"n": {"x": 0.5, "y": [2.0, 1e-5, 1e16], "challenge_response_public": 3}})",
       R"({"n": {"x": "0.5", "y": ["2.0", "1e-05", "1e+16"], "challenge_response_public": "3"}})"},
      {R"({"neg": -7, "big": 18446744073709551615, "empty": {}, "list": []})",
       R"({"neg": "-7", "big": "18446744073709551615", "empty": {}, "list": []})"},
      {R"({"t": "caf\u00e9 \ud83d\ude00", "q": "a\"b\\c/d", "c": "\n\r\t\b\f\u0001\u007f"})",
       R"({"t": "caf\u00e9 \ud83d\ude00", "q": "a\"b\\c/d", "c": "\n\r\t\b\f\u0001\u007f"})"},
      {R"({"\u00fcber": "k"})", R"({"\u00fcber": "k"})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_text(json::parse(c.response)), c.canonical) << c.response;
  EXPECT_THROW(canonical_text(json::array()), HoldraError);
}

TEST(UnescapeStringEscapes, TurnsEscapesIntoCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----)",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {R"(a\\nb)", "a\\nb"},
      {R"(\t\r\'\"\a\b\f\v)", "\t\r'\"\a\b\f\v"},
      {R"(\101\0\x41\u0041\U00000041)", std::string("A\0AAA", 5)},
      {R"(\777)", "\u01ff"},
      {"a\\\nb", "ab"},
      {R"(\q\/)", R"(\q\/)"},
      {R"(\u00e9)", "\u00e9"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_string_escapes(in), out) << in;
  for (const char* bad : {"ends\\", R"(\x4)", R"(\xzz)", R"(\u12)", R"(\U0011ffff)", R"(\N{DIGIT ONE})"})
    EXPECT_THROW(unescape_string_escapes(bad), UsageError) << bad;
}

}  // namespace
}  // namespace holdra
