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
        ListingCase{"dpkg", parse_dpkg_packages,
                    "adduser 3.134 Debian Adduser Developers <adduser@packages.debian.org>\n"
                    "libc6:amd64 2.36-9+deb12u4 GNU Libc Maintainers <debian-glibc@lists.debian.org>\n",
                    json::array({pkg("Debian Adduser Developers <adduser@packages.debian.org>", "adduser", "3.134",
                                     nullptr),
                                 pkg("GNU Libc Maintainers <debian-glibc@lists.debian.org>", "libc6:amd64",
                                     "2.36-9+deb12u4", nullptr)})},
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
