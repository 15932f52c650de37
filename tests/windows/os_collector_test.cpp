#include "windows/os_collector.h"

#include <gtest/gtest.h>

namespace holdra {
namespace {

TEST(WindowsOsVocabulary, EditionAndLanguageNamesByCode) {
  struct Case {
    json code;
    const char* edition;
    const char* language;
  };
  const std::vector<Case> cases = {
      {48, "Professional Edition", "Unknown"},
      {101, "Home Edition", "Unknown"},
      {57, "Unknown", "Unknown"},
      {4, "Enterprise Edition", "Chinese (Simplified)\u2013 China"},
      {1, "Ultimate Edition", "Arabic"},
      {1033, "Unknown", "English \u2013 United States"},
      {3082, "Unknown", "Spanish \u2013 International Sort"},
      {"1033", "Unknown", "English \u2013 United States"},  // WMI's text form of a number
      {133, "Mobile Enterprise", "Unknown"},
      {20490, "Unknown", "Spanish \u2013 Puerto Rico"},
      {nullptr, "Unknown", "Unknown"},
      {true, "Unknown", "Unknown"},
      {"Professional", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.dump());
    EXPECT_EQ(windows_edition_name(c.code), c.edition);
    EXPECT_EQ(windows_language_name(c.code), c.language);
  }
}

TEST(WindowsOsVocabulary, ArchitectureFromTheOperatingSystemRecordElseTheProcessor) {
  struct Case {
    json operating_system;
    json processor;
    const char* arch;
  };
  const std::vector<Case> cases = {
      {{{"OSArchitecture", "64-bit"}}, {{"AddressWidth", 32}}, "64"},
      {{{"OSArchitecture", "32-bit"}}, {{"AddressWidth", 64}}, "32"},
      {{{"OSArchitecture", "64 bits"}}, {{"AddressWidth", 64}}, "32"},  // a localised text is not 64-bit
      {json::object(), {{"AddressWidth", 64}}, "64"},
      {{{"OSArchitecture", nullptr}}, {{"AddressWidth", "64"}}, "64"},
      {json::object(), {{"AddressWidth", 32}}, "32"},
      {nullptr, nullptr, "32"},  // no WMI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operating_system.dump() + " " + c.processor.dump());
    EXPECT_EQ(windows_arch_of(c.operating_system, c.processor), c.arch);
  }
}

TEST(WindowsOsVocabulary, FullNameWritesMissingPartsAsNone) {
  EXPECT_EQ(windows_full_name("Microsoft Windows 10 Pro", "64", "Professional Edition", "10.0.19045", "19045", nullptr),
            "Microsoft Windows 10 Pro 64 Professional Edition Version: 10.0.19045 Build: 19045 None");
  EXPECT_EQ(windows_full_name(nullptr, "32", "Unknown", nullptr, nullptr, "Service Pack 1"),
            "None 32 Unknown Version: None Build: None Service Pack 1");
}

TEST(WindowsOsVocabulary, UsersKeepTheLocalUsersOrder) {
  const json local = json::parse(R"({"Administrator": ["Administrators"], "alice": ["Users", "Remote Desktop Users"],
                                     "odd": "not a list"})");
  EXPECT_EQ(windows_users_of(local), json::parse(R"([
      {"username": "Administrator", "groups": ["Administrators"]},
      {"username": "alice", "groups": ["Users", "Remote Desktop Users"]},
      {"username": "odd", "groups": []}])"));
  EXPECT_EQ(windows_users_of(nullptr), json::array());
}

}  // namespace
}  // namespace holdra
