#include "linux/packages.h"

#include <gtest/gtest.h>

namespace holdra {
namespace {

json pkg(const char* manufacturer, const char* name, const char* version, json date) {
  return json{{"manufacturer", manufacturer},
              {"name", name},
              {"version", version},
              {"install_date", std::move(date)},
              {"repository", "NoRepo"}};
}

struct ListingCase {
  const char* name;
  json (*parse)(std::string_view);
  std::string output;
  json expected;  // null: the whole listing fails
};

class Listings : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listings, Parse) {
  const auto& c = GetParam();
  if (c.expected.is_null()) {
    EXPECT_THROW(c.parse(c.output), PackageListError);
  } else {
    EXPECT_EQ(c.parse(c.output), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Listings,
    ::testing::Values(
        ListingCase{
            "dpkg", parse_dpkg_packages,
            "adduser 3.134 Debian Adduser Developers <adduser@packages.debian.org>\n"
            "libc6:amd64 2.36-9+deb12u4 GNU Libc Maintainers <debian-glibc@lists.debian.org>\n",
            json::array({pkg("Debian Adduser Developers <adduser@packages.debian.org>", "adduser", "3.134", nullptr),
                         pkg("GNU Libc Maintainers <debian-glibc@lists.debian.org>", "libc6:amd64", "2.36-9+deb12u4",
                             nullptr)})},
        ListingCase{"dpkg_empty_maintainer_and_blank_lines", parse_dpkg_packages, "\nlocal-tool 1.0 \n\n",
                    json::array({pkg("", "local-tool", "1.0", nullptr)})},
        ListingCase{"dpkg_crlf", parse_dpkg_packages, "zlib1g 1:1.2.13 Mark Brown <broonie@debian.org>\r\n",
                    json::array({pkg("Mark Brown <broonie@debian.org>", "zlib1g", "1:1.2.13", nullptr)})},
        ListingCase{"dpkg_empty", parse_dpkg_packages, "", json::array()},
        ListingCase{"dpkg_line_without_maintainer_field", parse_dpkg_packages, "adduser 3.134\n", nullptr},
        ListingCase{"dpkg_one_word_fails_the_listing", parse_dpkg_packages,
                    "adduser 3.134 Debian Adduser Developers\nbroken\n", nullptr},
        ListingCase{"rpm", parse_rpm_packages, "bash 5.1.8\ngpg-pubkey  8483c65d\n",
                    json::array({pkg("Linux", "bash", "5.1.8", "2016-01-01"),
                                 pkg("Linux", "gpg-pubkey", "8483c65d", "2016-01-01")})},
        ListingCase{"rpm_empty", parse_rpm_packages, "", json::array()},
        ListingCase{"rpm_three_words", parse_rpm_packages, "bash 5.1.8\nkernel 5.14.0 extra\n", nullptr},
        ListingCase{"rpm_one_word", parse_rpm_packages, "bash\n", nullptr},
        ListingCase{"pacman", parse_pacman_packages, "base 3-2\nlinux 6.7.4.arch1-1\n",
                    json::array({pkg("Linux", "base", "3-2", "2016-01-01"),
                                 pkg("Linux", "linux", "6.7.4.arch1-1", "2016-01-01")})},
        ListingCase{"pacman_bad_line", parse_pacman_packages, "error: could not open database\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holdra

#include <map>
#include <set>

#include "support/log_capture.h"
#include "support/fake_calls.h"
#include "support/replay_case.h"

namespace holdra {
namespace {

// A machine with some package tools: "which" finds them, and each listing
// prints what it is given. Every command run is counted.
class PackageMachine : public testing::FakeCalls {
 public:
  PackageMachine(std::set<std::string> tools, std::map<std::string, std::string> listings)
      : tools_(std::move(tools)), listings_(std::move(listings)) {}

  json run_command(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds>) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    ++runs[line];
    if (argv.front() == "which") return answer("", tools_.contains(argv.at(1)) ? 0 : 1);
    if (!tools_.contains(argv.front())) throw HoldraError("Cannot start " + argv.front());
    auto it = listings_.find(argv.front());
    return answer(it == listings_.end() ? "" : it->second, 0);
  }

  std::map<std::string, int> runs;

 private:
  static json answer(std::string out, int code) { return json{{"exit_code", code}, {"stdout", out}, {"stderr", ""}}; }
  std::set<std::string> tools_;
  std::map<std::string, std::string> listings_;
};

const std::string DPKG_LISTING = "dpkg-query --show --showformat=${Package} ${Version} ${Maintainer}\n";
const std::string RPM_LISTING = "rpm -qa --queryformat %{NAME} %{VERSION}\n";

struct MachineCase {
  const char* name;
  std::set<std::string> tools;
  std::map<std::string, std::string> listings;
  std::vector<std::string> names;   // of the packages listed
  std::map<std::string, int> runs;  // commands (other than which) and how often they ran
  bool warns_no_package_manager;
};

class PackageManagers : public ::testing::TestWithParam<MachineCase> {};

TEST_P(PackageManagers, FirstToolFoundDecides) {
  const auto& c = GetParam();
  testing::LogCapture logs;
  PackageMachine machine(c.tools, c.listings);
  std::vector<std::string> names;
  for (const auto& p : get_installed_packages(machine)) names.push_back(p["name"]);
  EXPECT_EQ(names, c.names);
  std::map<std::string, int> runs;
  for (const auto& [line, n] : machine.runs)
    if (!line.starts_with("which ")) runs[line] = n;
  EXPECT_EQ(runs, c.runs);
  EXPECT_EQ(
      logs.text().find("Package manager not found! Returning an empty installed package list.") != std::string::npos,
      c.warns_no_package_manager);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, PackageManagers,
    ::testing::Values(MachineCase{"dpkg_before_rpm",
                                  {"dpkg-query", "rpm"},
                                  {{"dpkg-query", "bash 5.2 Matthias Klose\n"}, {"rpm", "bash 5.2\n"}},
                                  {"bash"},
                                  {{DPKG_LISTING, 1}},
                                  false},
                      MachineCase{"rpm_rebuilds_once_then_lists_again",
                                  {"rpm"},
                                  {{"rpm", ""}},
                                  {},
                                  {{RPM_LISTING, 2}, {"rpm --rebuilddb", 1}},
                                  false},
                      MachineCase{"rpm_with_packages_no_rebuild",
                                  {"rpm", "yum"},
                                  {{"rpm", "bash 5.1\n"}},
                                  {"bash"},
                                  {{RPM_LISTING, 1}},
                                  false},
                      MachineCase{
                          "pacman", {"pacman"}, {{"pacman", "vim 9.1-1\n"}}, {"vim"}, {{"pacman -Qe", 1}}, false},
                      MachineCase{"yum_without_rpm_is_quiet", {"yum"}, {}, {}, {}, false},
                      MachineCase{"nothing_warns", {}, {}, {}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace holdra
