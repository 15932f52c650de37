#include "core/base/value_guard.h"

#include <cstdio>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;


class GuardLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_logging(dir_ / "var");
    previous_level_ = root_level();
    set_root_level(LogLevel::DEBUG);
  }
  void TearDown() override { set_root_level(previous_level_); }

  testing::TempDir dir_;
  LogLevel previous_level_ = LogLevel::DEBUG;
  Logger& log_ = *get_logger("value_guard_test");
};

template <class E>
std::function<json()> throws(E error) {
  return [error]() -> json { throw error; };
}
std::function<json()> returns(json value) {
  return [value] { return value; };
}

constexpr std::int32_t WBEM_SHUTTING_DOWN = static_cast<std::int32_t>(0x80041033u);
constexpr std::int32_t RPC_UNAVAILABLE = static_cast<std::int32_t>(0x800706BAu);  // not a WMI-down code

struct GuardCase {
  std::string label;
  GuardSpec spec;
  std::function<json()> probe;
  bool windows_rules = false;
  json expected = nullptr;
  std::optional<std::string> wmi_down = std::nullopt;  // expects WMIexception with this text
  std::vector<std::string> logged = {};                // each must appear in the console output
  bool silent = false;                  // nothing may be logged
};

TEST_F(GuardLogging, RunsProbesUnderTheGuardRules) {
  const std::vector<GuardCase> cases = {
      // Errors become the kind's default.
      {"list probe raising", {.expected = {Kind::List}}, throws(std::runtime_error("boom")), false, json::array(),
       {}, {"WARNING - Error on get_serial", "boom"}},
      {"map probe raising", {.expected = {Kind::Map}, .default_response = "ignored"},
       throws(std::runtime_error("boom")), false, json::object(), {}, {"WARNING - Error on get_serial"}},
      {"text probe raising", {}, throws(std::runtime_error("boom")), false, nullptr, {},
       {"WARNING - Error on get_serial"}},
      {"declared default on error", {.default_response = "n/a"}, throws(FileError("gone")), false, "n/a", {},
       {"Error on get_serial", "gone"}},
      {"list among several kinds keeps default_response",
       {.expected = {Kind::List, Kind::Null}, .default_response = "d"}, throws(std::runtime_error("x")), false, "d"},
      {"error that is not a std::exception", {.expected = {Kind::List}}, [] () -> json { throw 42; }, false,
       json::array(), {}, {"WARNING - Error on get_serial"}},

      // Type check.
      {"text probe returning a number", {}, returns(42), false, nullptr, {},
       {"WARNING - Invalid type on get_serial. str expected, but got int. Value: 42"}},
      {"several kinds named in order", {.expected = {Kind::Float, Kind::Null}, .accepts_empty = true}, returns("abc"),
       false, nullptr, {}, {"Invalid type on get_serial. (float, null) expected, but got str. Value: abc"}},
      {"map returned for a list", {.expected = {Kind::List}}, returns(json::object({{"a", 1}})), false, json::array(), {},
       {"Invalid type on get_serial. list expected, but got map. Value: {\"a\":1}"}},
      {"int returned for a float", {.expected = {Kind::Float}}, returns(2), false, nullptr, {},
       {"float expected, but got int"}},
      {"bad UTF-8 in a mistyped value is still logged", {.expected = {Kind::Int}}, returns(json::array({"\xff"})),
       false, nullptr, {}, {"int expected, but got list"}},
      {"boolean passes as int", {.expected = {Kind::Int}}, returns(true), false, true, {}, {}, true},
      {"unsigned passes as int", {.expected = {Kind::Int}}, returns(json(18446744073709551615u)), false,
       json(18446744073709551615u), {}, {}, true},
      {"array passes as tuple", {.expected = {Kind::Tuple}}, returns(json::array({1, 2})), false,
       json::array({1, 2}), {}, {}, true},

      // Empty values.
      {"false for a bool", {.expected = {Kind::Bool}}, returns(false), false, nullptr, {},
       {"WARNING - Empty value on get_serial"}},
      {"false for a bool declaring false", {.expected = {Kind::Bool}, .default_response = false}, returns(false),
       false, false, {}, {"Empty value on get_serial"}},
      {"false for a bool accepting empty", {.expected = {Kind::Bool}, .accepts_empty = true}, returns(false), false,
       false, {}, {}, true},
      {"true for a bool", {.expected = {Kind::Bool}}, returns(true), false, true, {}, {}, true},
      {"zero for an int", {.expected = {Kind::Int}}, returns(0), false, nullptr, {}, {"Empty value on get_serial"}},
      {"zero for an int with a default", {.expected = {Kind::Int}, .default_response = -1}, returns(0), false, -1},
      {"zero float", {.expected = {Kind::Float}}, returns(0.0), false, nullptr, {}, {"Empty value on get_serial"}},
      {"null for float-or-null accepting empty", {.expected = {Kind::Float, Kind::Null}, .accepts_empty = true},
       returns(nullptr), false, nullptr, {}, {}, true},
      {"empty text", {}, returns(""), false, nullptr, {}, {"Empty value on get_serial"}},
      {"blanks trimmed then empty", {}, clean_str_probe(returns(" \t\r\n ")), false, nullptr, {},
       {"WARNING - Empty value on get_serial"}},
      {"text trimmed", {}, clean_str_probe(returns("  PF2X9 \n")), false, "PF2X9", {}, {}, true},
      {"empty bytes", {.expected = {Kind::Bytes}}, returns(json::binary({})), false, nullptr, {},
       {"Empty value on get_serial"}},
      {"empty map", {.expected = {Kind::Map}}, returns(json::object()), false, json::object(), {},
       {"Empty value on get_serial"}},
      {"empty list", {.expected = {Kind::List}}, returns(json::array()), false, json::array(), {},
       {"DEBUG - 0 objects in get_serial \n", "Empty value on get_serial"}},
      {"list passes with its count", {.expected = {Kind::List}}, returns(json::array({1, 2, 3})), false,
       json::array({1, 2, 3}), {}, {"DEBUG - 3 objects in get_serial \n"}},

      // WMI-down classification under Windows rules.
      {"WMI shutting down", {}, throws(WmiError("shutting down", WBEM_SHUTTING_DOWN)), true, nullptr,
       "shutting down"},
      {"WMI-down code among the exception fields",
       {}, throws(WmiError("call failed", RPC_UNAVAILABLE, {0, -2147352567, 0})), true, nullptr, "call failed"},
      {"WMI-down code read as unsigned", {}, throws(WmiError("unsigned", 1, {0x80041032})), true, nullptr,
       "unsigned"},
      {"WMI library missing", {}, throws(WmiLoadError("no module")), true, nullptr, "Failed to load wmi."},
      {"WMIexception passes unchanged", {}, throws(WMIexception("WMI is not running!")), true, nullptr,
       "WMI is not running!"},
      {"other WMI error", {}, throws(WmiError("not found", RPC_UNAVAILABLE, {1, 2})), true, nullptr, {},
       {"Error on get_serial"}},
      {"other error", {.expected = {Kind::List}}, throws(std::runtime_error("boom")), true, json::array(), {},
       {"Error on get_serial"}},
      {"WMI down with raise_wmi_errors off", {.expected = {Kind::List}, .raise_wmi_errors = false},
       throws(WmiError("shutting down", WBEM_SHUTTING_DOWN)), true, json::array(), {},
       {"Error on get_serial", "shutting down"}},
      {"WMIexception with raise_wmi_errors off", {.raise_wmi_errors = false}, throws(WMIexception("down")), true,
       nullptr, {}, {"Error on get_serial"}},

      // Without Windows rules nothing escapes.
      {"WMI shutting down, no Windows rules", {}, throws(WmiError("shutting down", WBEM_SHUTTING_DOWN)), false,
       nullptr, {}, {"Error on get_serial"}},
      {"WMI library missing, no Windows rules", {.expected = {Kind::Map}}, throws(WmiLoadError("no module")), false,
       json::object()},
      {"WMIexception, no Windows rules", {}, throws(WMIexception("WMI is not running!")), false, nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture console;
    ValueGuard guard(log_, c.windows_rules);
    if (c.wmi_down) {
      try {
        guard.run("get_serial", c.spec, c.probe);
        ADD_FAILURE() << "no WMIexception";
      } catch (const WMIexception& e) {
        EXPECT_EQ(std::string(e.what()), *c.wmi_down);
      }
      EXPECT_EQ(console.text(), "");
      continue;
    }
    json got;
    ASSERT_NO_THROW(got = guard.run("get_serial", c.spec, c.probe));
    EXPECT_EQ(got, c.expected);
    std::string out = console.text();
    for (const auto& line : c.logged) EXPECT_THAT(out, HasSubstr(line));
    if (c.silent) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(GuardLogging, HostGuardOnThisBuildContainsWmiErrors) {
  testing::LogCapture console;
  json got = host_value_guard(log_).run("get_groups", {.expected = {Kind::List}},
                                        throws(WmiError("shutting down", WBEM_SHUTTING_DOWN)));
  EXPECT_EQ(got, json::array());
  EXPECT_THAT(console.text(), HasSubstr("Error on get_groups"));
}

TEST(CleanStrValue, TrimsSurroundingWhiteSpaceOfTextOnly) {
  const std::vector<std::pair<json, json>> cases = {
      {"  abc \t\r\n", "abc"},
      {"\v\fa b\x1f", "a b"},
      {"", ""},
      {" \n ", ""},
      {"\u00a0Dell\u3000\u2028", "Dell"},   // Unicode spaces
      {"\xff ", "\xff"},                    // a stray byte is kept, the blank after it goes
      {"\xc0\xa0x", "\xc0\xa0x"},           // an overlong encoding of a blank is not a blank
      {"x\xe2\x80", "x\xe2\x80"},           // a cut sequence at the end is kept
      {5, 5},
      {nullptr, nullptr},
      {json::array({" a "}), json::array({" a "})},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_str_value(in), out) << in.dump(-1, ' ', false, json::error_handler_t::replace);
}

class RetryableError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

struct RetryCase {
  std::string label;
  RetryPolicy policy;
  std::vector<std::function<int()>> attempts;  // what each attempt does
  enum Outcome { Returns, Exhausted, PassesOn } outcome;
  int value_or_last = 0;  // Returns: the value; Exhausted: the failing attempt whose error comes out
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> logged = {};
};

std::function<int()> fails(std::string text) {
  return [text]() -> int { throw RetryableError(text); };
}
std::function<int()> listed(std::string text) {
  return [text]() -> int { throw UsageError(text); };
}
std::function<int()> gives(int v) {
  return [v] { return v; };
}

TEST_F(GuardLogging, RetriesUntilTheAttemptsRunOut) {
  RetryPolicy standard{.not_retried = error_kinds<UsageError, FileError>()};
  RetryPolicy short_policy{.not_retried = error_kinds<UsageError>(), .stop_after_attempt = 2, .wait = 1500ms};
  const std::vector<RetryCase> cases = {
      {"three unlisted failures", standard, {fails("e1"), fails("e2"), fails("e3")}, RetryCase::Exhausted, 3,
       {5s, 5s, 5s}, {"WARNING - Exception occurred: e1. Retrying...", "Exception occurred: e3. Retrying..."}},
      {"listed kind fails at once", standard, {listed("bad signature"), gives(1)}, RetryCase::PassesOn, 0, {},
       {"Exiting retry context...", "bad signature"}},
      {"listed kind after a retried one", standard, {fails("e1"), listed("expired"), gives(1)}, RetryCase::PassesOn,
       0, {5s}, {"Exception occurred: e1. Retrying...", "Exiting retry context..."}},
      {"success on the second attempt", standard, {fails("e1"), gives(7)}, RetryCase::Returns, 7, {5s},
       {"Exception occurred: e1. Retrying..."}},
      {"success at once", standard, {gives(3)}, RetryCase::Returns, 3, {}},
      {"own attempts and wait", short_policy, {fails("e1"), fails("e2"), gives(1)}, RetryCase::Exhausted, 2,
       {1500ms, 1500ms}},
      {"nothing listed retries every kind", RetryPolicy{}, {listed("u1"), gives(4)}, RetryCase::Returns, 4, {5s}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture console;
    ManualClock clock;
    std::size_t made = 0;
    std::function<int()> op = [&] {
      if (made >= c.attempts.size()) ADD_FAILURE() << "too many attempts";
      return c.attempts[std::min(made++, c.attempts.size() - 1)]();
    };
    switch (c.outcome) {
      case RetryCase::Returns:
        EXPECT_EQ(retry_with_exception_handling(c.policy, clock, log_, op), c.value_or_last);
        break;
      case RetryCase::Exhausted:
        try {
          retry_with_exception_handling(c.policy, clock, log_, op);
          ADD_FAILURE() << "no RetryExhaustedError";
        } catch (const RetryExhaustedError& e) {
          std::string last_text = "e" + std::to_string(c.value_or_last);
          EXPECT_THAT(e.what(), HasSubstr(last_text));
          EXPECT_THROW(
              try { std::rethrow_exception(e.last_error()); } catch (const RetryableError& last) {
                EXPECT_EQ(std::string(last.what()), last_text);
                throw;
              },
              RetryableError);
        }
        EXPECT_EQ(made, static_cast<std::size_t>(c.value_or_last));
        break;
      case RetryCase::PassesOn:
        EXPECT_THROW(retry_with_exception_handling(c.policy, clock, log_, op), UsageError);
        EXPECT_EQ(made, c.sleeps.size() + 1);
        break;
    }
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    std::string out = console.text();
    for (const auto& line : c.logged) EXPECT_THAT(out, HasSubstr(line));
  }
}

}  // namespace
}  // namespace holdra
