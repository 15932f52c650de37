#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "linux/firewall.h"
#include "linux/status_collector.h"

namespace holdra {
namespace {

// One text parser of the status category, its answer as JSON (null: it fails).
struct ParserCase {
  const char* name;
  std::function<json(std::string_view)> parse;
  std::string text;
  json expected;
};

json as_json(const std::optional<std::int64_t>& n) { return n ? json(*n) : json("none"); }

json uptime(std::string_view text) { return parse_uptime_seconds(text); }
json free_mb(std::string_view text) {
  auto figures = parse_free_megabytes(text);
  return figures ? json::array({figures->first, figures->second}) : json("fallback");
}
json meminfo_mb(std::string_view text) {
  auto figures = parse_meminfo_megabytes(text);
  return json::array({figures.first, figures.second});
}
json root_hub(std::string_view text) { return lsusb_lists_root_hub(text); }
json teamviewer(std::string_view text) { return as_json(parse_teamviewer_client_id(text)); }
json anydesk(std::string_view text) { return as_json(parse_anydesk_conf_id(text)); }
json units(std::string_view text) { return parse_systemctl_units(text); }

class StatusParsers : public ::testing::TestWithParam<ParserCase> {};

TEST_P(StatusParsers, Parse) {
  const auto& c = GetParam();
  if (c.expected.is_null())
    EXPECT_THROW(c.parse(c.text), HoldraError);
  else
    EXPECT_EQ(c.parse(c.text), c.expected);
}

const std::string FREE_HEADER = "               total        used        free      shared  buff/cache   available\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, StatusParsers,
    ::testing::Values(
        ParserCase{"uptime", uptime, "350735.47 234388.90\n", 350735},
        ParserCase{"uptime_under_a_second", uptime, "0.99 0.50\n", 0}, ParserCase{"uptime_empty", uptime, "", nullptr},
        ParserCase{"uptime_not_a_number", uptime, "up 3 days\n", nullptr},
        ParserCase{"free", free_mb,
                   FREE_HEADER + "Mem:           15925        4371        7210         531        4344       10732\n"
                                 "Swap:           976           0         976\n",
                   json::array({15925, 10732})},
        ParserCase{"free_without_integers_falls_back", free_mb,
                   FREE_HEADER + "Mem:            15Gi       4.3Gi       7.0Gi       531Mi       4.2Gi        10Gi\n",
                   "fallback"},
        ParserCase{"free_short_line", free_mb, FREE_HEADER + "Mem: 15925 4371\n", nullptr},
        ParserCase{"free_no_memory_line", free_mb, FREE_HEADER, nullptr},
        ParserCase{"meminfo", meminfo_mb,
                   "MemTotal:       16307336 kB\nMemFree:         7383412 kB\nMemAvailable:   10990064 kB\n",
                   json::array({15925, 10732})},
        ParserCase{"meminfo_without_available", meminfo_mb, "MemTotal:       16307336 kB\n", nullptr},
        ParserCase{"lsusb_root_hub", root_hub,
                   "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n"
                   "Bus 001 Device 002: ID 8087:0029 Intel Corp. AX200 Bluetooth\n"
                   "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub  \n",
                   true},
        ParserCase{"lsusb_no_root_hub", root_hub, "Bus 001 Device 002: ID 0627:0001 Adomax QEMU USB Tablet\n", false},
        ParserCase{"lsusb_empty", root_hub, "", false},
        ParserCase{"teamviewer_last_line_wins", teamviewer,
                   "TeamViewer Global Settings\n\n[int32] ClientID = 1234567\n[int32] ClientIC = 99\n"
                   "[int32] ClientID = 987654321\n",
                   987654321},
        ParserCase{"teamviewer_no_id", teamviewer, "[int32] Always_Online = 1\n", "none"},
        ParserCase{"teamviewer_id_not_a_number", teamviewer, "[int32] ClientID = abc\n", nullptr},
        ParserCase{"anydesk_id", anydesk, "ad.anynet.id=123456789\nad.license.name=free\n", 123456789},
        ParserCase{"anydesk_spaces_and_second_equals", anydesk, "ad.anynet.id= 42 =x\r\n", 42},
        ParserCase{"anydesk_key_must_match_exactly", anydesk, "ad.anynet.id2=5\n ad.anynet.id=6\n", "none"},
        ParserCase{"anydesk_not_a_number", anydesk, "ad.anynet.id=12ab\n", nullptr},
        ParserCase{"systemctl_units", units,
                   "  cron.service      loaded active   running Regular background program processing daemon\n"
                   "\u25CF firewalld.service loaded failed   failed  firewalld - dynamic firewall daemon\n"
                   "* ufw.service       not-found inactive dead ufw.service\n"
                   "short.service loaded active\n",
                   json::parse(R"({
                     "cron.service": {"load": "loaded", "active": "active", "sub": "running",
                                      "description": "Regular background program processing daemon"},
                     "firewalld.service": {"load": "loaded", "active": "failed", "sub": "failed",
                                           "description": "firewalld - dynamic firewall daemon"},
                     "ufw.service": {"load": "not-found", "active": "inactive", "sub": "dead",
                                     "description": "ufw.service"}})")},
        ParserCase{"systemctl_nothing", units, "", json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

struct SessionsCase {
  const char* name;
  json sessions;
  json expected;
};

class LoggedUsers : public ::testing::TestWithParam<SessionsCase> {};

TEST_P(LoggedUsers, EarliestSessionPerUserInOrderOfNewestSession) {
  const json got = logged_users_by_first_login(GetParam().sessions);
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_EQ(got.dump(), GetParam().expected.dump());  // the order of the users too
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, LoggedUsers,
    ::testing::Values(SessionsCase{"none", json::array(), json::object()},
                      SessionsCase{
                          "user_twice_keeps_the_earlier_start",
                          json::parse(R"([{"name": "ana", "terminal": "tty1", "host": "", "started": 1700000000.5},
                                     {"name": "bo", "terminal": "pts/0", "host": "10.0.0.2", "started": 1700003600.0},
                                     {"name": "ana", "terminal": "pts/1", "host": "", "started": 1700007200.0}])"),
                          json::parse(R"({"ana": "20231114-221320", "bo": "20231114-231320"})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggedUsers, NotAListFails) { EXPECT_THROW(logged_users_by_first_login(nullptr), HoldraError); }

}  // namespace
}  // namespace holdra
