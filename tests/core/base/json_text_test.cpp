#include "core/base/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json_file.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

enum class Outcome { Parsed, TooDeep, NotJson };

TEST(ParseJsonText, BoundsTheNesting) {
  struct Case {
    std::string name;
    std::string text;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"flat object", R"({"a": 1, "b": [1, 2]})", Outcome::Parsed},
      {"arrays at the limit", nested_arrays(MAX_JSON_DEPTH), Outcome::Parsed},
      {"objects at the limit", nested_objects(MAX_JSON_DEPTH), Outcome::Parsed},
      {"arrays one level deeper", nested_arrays(MAX_JSON_DEPTH + 1), Outcome::TooDeep},
      {"objects one level deeper", nested_objects(MAX_JSON_DEPTH + 1), Outcome::TooDeep},
      {"mixed, one level deeper", "[" + nested_objects(MAX_JSON_DEPTH) + "]", Outcome::TooDeep},
      // 120 KB of nesting: refused while parsing, long before anything recurses.
      {"60000 levels", nested_arrays(60000), Outcome::TooDeep},
      {"deep and cut short", std::string(100000, '['), Outcome::TooDeep},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", Outcome::Parsed},
      {"siblings do not add up", "[" + nested_arrays(MAX_JSON_DEPTH - 1) + "," + nested_arrays(MAX_JSON_DEPTH - 1) + "]",
       Outcome::Parsed},
      {"syntax error", "{\"a\": ", Outcome::NotJson},
      {"garbage after a document", R"({"a": 1} trailing)", Outcome::NotJson},
      {"garbage after a NUL byte", std::string("{\"a\": 1}\0trailing", 17), Outcome::NotJson},
      {"a NUL byte alone after a document", std::string("{\"a\": 1}\0", 9), Outcome::NotJson},
      {"a NUL byte inside a string", std::string("[\"a\0b\"]", 7), Outcome::NotJson},
      // The parser reports these as out of range, which callers did not take for text that is not JSON.
      {"a number beyond a double", "[1e999]", Outcome::NotJson},
      {"a negative number beyond a double", R"({"a": -1e999})", Outcome::NotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Outcome::Parsed:
        EXPECT_EQ(parse_json_text(c.text), json::parse(c.text));
        break;
      case Outcome::TooDeep:
        EXPECT_THROW(parse_json_text(c.text), JsonDepthError);
        break;
      case Outcome::NotJson:
        EXPECT_THROW(parse_json_text(c.text), json::parse_error);
        break;
    }
  }
}

TEST(ParseJsonText, StateFileThatCannotBeReadIsReadFromItsBackup) {
  for (const std::string& broken : {nested_arrays(60000), std::string(R"({"counter": 1e999})")}) {
    SCOPED_TRACE(broken.substr(0, 20));
    testing::TempDir dir;
    dir.write("state.json", broken);
    dir.write("state.json.bkp", R"({"kept": true})");
    const auto doc = read_json_file(dir / "state.json", false, true);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, (json{{"kept", true}}));
    EXPECT_EQ(json::parse(dir.read("state.json")), (json{{"kept", true}}));
  }
}

}  // namespace
}  // namespace holdra
