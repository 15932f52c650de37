#include "core/keys/key_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/base/json_text.h"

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

// A value nested `depth` arrays deep, built without recursion.
json nested_value(int depth) {
  json value = "x";
  for (int i = 0; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

TEST(CanonicalText, DeepNestingIsAnErrorNotACrash) {
  struct Case {
    std::string name;
    int depth;  // of the field's value; the response adds one level
    bool refused;
  };
  const std::vector<Case> cases = {
      {"at the limit", MAX_JSON_DEPTH - 1, false},
      {"one level deeper", MAX_JSON_DEPTH, true},
      {"100000 levels", 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json response = {{"uuid", "u-1"}, {"data", nested_value(c.depth)}};
    if (c.refused) {
      EXPECT_THROW(canonical_text(response), JsonDepthError);
      EXPECT_THROW(text_form(response), JsonDepthError);
    } else {
      const auto depth = static_cast<std::size_t>(c.depth);
      EXPECT_EQ(canonical_text(response),
                R"({"uuid": "u-1", "data": )" + std::string(depth, '[') + R"("x")" + std::string(depth, ']') + "}");
    }
  }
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
