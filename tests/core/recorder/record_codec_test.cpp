#include "core/recorder/record_codec.h"

#include <gtest/gtest.h>

namespace holdra {
namespace {

json bytes(std::string_view data) { return json::binary(json::binary_t::container_type(data.begin(), data.end())); }

TEST(RecordCodec, ValuesSurviveTheJsonTextOfARecordFile) {
  const std::string not_utf8 = std::string("caf\xE9 \xFF\x00 end", 11);
  const std::vector<json> cases = {
      nullptr,
      true,
      -12,
      18446744073709551615ull,
      2.5,
      "plain text",
      "Grüße",
      not_utf8,
      bytes(std::string("\x00\x01\xFE\xFF", 4)),
      bytes(""),
      bytes("a"),
      bytes("ab"),
      json::array({bytes("abc"), not_utf8, json::array()}),
      {{"stdout", not_utf8}, {"exit_code", 0}},
      // Objects that look like the markers stay objects.
      {{"$bytes", "AAEC"}},
      {{"$raw", "AAEC"}},
      {{"$object", {{"$bytes", "AA=="}}}},
      {{"$bytes", "AAEC"}, {"other", 1}},
      {{"$bytes", 12}},
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(json_text(value));
    const std::string text = encode_record_value(value).dump();  // throws on bad UTF-8
    const json back = decode_record_value(json::parse(text));
    EXPECT_EQ(back, value);
    EXPECT_EQ(back.type(), value.type());
  }
}

TEST(RecordCodec, MarkersAreReadableByHand) {
  EXPECT_EQ(encode_record_value(bytes("hi")), json({{"$bytes", "aGk="}}));
  EXPECT_EQ(decode_record_value(json({{"$bytes", "aGk="}})), bytes("hi"));
  EXPECT_EQ(decode_record_value(json({{"$raw", "/w=="}})), json(std::string("\xFF")));
  // A malformed marker is left as it is rather than guessed at.
  EXPECT_EQ(decode_record_value(json({{"$bytes", "not base64!"}})), json({{"$bytes", "not base64!"}}));
}

TEST(RecordCodec, StructuralHashIgnoresMemberOrderOnly) {
  struct Case {
    json a;
    json b;
    bool same;
  };
  const std::vector<Case> cases = {
      {json::parse(R"({"path": "/proc", "flags": {"x": 1, "y": [1, 2]}})"),
       json::parse(R"({"flags": {"y": [1, 2], "x": 1}, "path": "/proc"})"), true},
      {json::array({json::object({{"a", 1}, {"b", 2}})}), json::array({json::object({{"b", 2}, {"a", 1}})}), true},
      {1, 1.0, true},
      {json(1u), json(1), true},
      {0.0, -0.0, true},
      {json::array({1, 2}), json::array({2, 1}), false},
      {"1", 1, false},
      {nullptr, false, false},
      {json::object(), json::array(), false},
      {"", nullptr, false},
      {bytes("ab"), "ab", false},
      {json::array({"ab", "c"}), json::array({"a", "bc"}), false},
      {{{"a", 1}}, {{"a", 1}, {"b", nullptr}}, false},
      {1.5, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_text(c.a) + " vs " + json_text(c.b));
    EXPECT_EQ(structural_hash(c.a) == structural_hash(c.b), c.same);
    EXPECT_EQ(structurally_equal(c.a, c.b), c.same);
  }
}

TEST(RecordCodec, Base64) {
  struct Case {
    std::string data;
    std::string text;
  };
  const std::vector<Case> cases = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                   {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xFF", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.data), c.text);
    EXPECT_EQ(decode_base64(c.text), c.data);
  }
  for (std::string_view bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm!v", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_base64(bad), std::nullopt);
  }
}

TEST(RecordCodec, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xE9t\xE9", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << json_text(c.text);
}

}  // namespace
}  // namespace holdra
