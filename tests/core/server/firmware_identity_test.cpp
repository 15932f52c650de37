// The firmware's identification headers: looked up once for every request,
// each value's failure kept for its own header alone.

#include "core/server/firmware_identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "support/replay_case.h"

namespace holdra {
namespace {

using Answer = FirmwareIdentitySource::Answer;

// What the four lookups give: a value, or a failure (a text starting "throw:").
struct LookUpCase {
  const char* name;
  json manufacturer, model, serial, serials;
  // The values the source gives, a failure as "throws".
  json expected;
};

Answer answer_of(const json& given) {
  return Answer::of([given]() -> json {
    if (given.is_string() && given.get<std::string>().starts_with("throw:"))
      throw HoldraError(given.get<std::string>());
    return given;
  });
}

json value_or_throws(const std::function<json()>& value) {
  try {
    return value();
  } catch (const HoldraError&) {
    return "throws";
  }
}

TEST(FirmwareIdentitySource, ValuesAndFailuresOfTheLookups) {
  const json serials = json{{"bios", "PF0ABCDE"}, {"chassis", "None"}};
  const std::vector<LookUpCase> cases = {
      {"all_known", "Maker Inc.", "Model 7", "PF0ABCDE", serials,
       json::array({"Maker Inc.", "Model 7", "PF0ABCDE", serials})},
      // The firmware tells nothing: empty texts and an empty map, no failure.
      {"nothing_known", nullptr, nullptr, nullptr, nullptr, json::array({"", "", "", json::object()})},
      {"not_texts", 7, json::array(), false, "not a map", json::array({"", "", "", json::object()})},
      // One lookup failed: that header alone is left out, at every request.
      {"model_failed", "Maker Inc.", "throw:no table", "PF0ABCDE", serials,
       json::array({"Maker Inc.", "throws", "PF0ABCDE", serials})},
      {"serials_failed", "Maker Inc.", "Model 7", "throw:wmi", "throw:wmi",
       json::array({"Maker Inc.", "Model 7", "throws", "throws"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UnreachableSystemCalls sys;
    int lookups = 0;
    FirmwareIdentitySource identity(sys, [&](SystemCalls& calls) {
      EXPECT_EQ(&calls, &sys);
      ++lookups;
      return FirmwareIdentitySource::Firmware{answer_of(c.manufacturer), answer_of(c.model), answer_of(c.serial),
                                              answer_of(c.serials)};
    });
    for (int request = 0; request < 3; ++request) {
      const json seen = json::array({value_or_throws([&] { return json(identity.manufacturer()); }),
                                     value_or_throws([&] { return json(identity.model()); }),
                                     value_or_throws([&] { return json(identity.serial()); }),
                                     value_or_throws([&] { return identity.serials_dict(); })});
      EXPECT_EQ(seen, c.expected) << "request " << request;
    }
    EXPECT_EQ(lookups, 1);
  }
}

}  // namespace
}  // namespace holdra
