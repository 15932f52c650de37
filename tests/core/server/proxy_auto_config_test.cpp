#include "core/server/proxy_auto_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <set>

#include "core/base/clock.h"
#include "core/server/network_environment.h"
#include "test_doubles.h"
#include "test_servers.h"

namespace holdra {
namespace {

using holdra::testing::LogCapture;
using holdra::testing::FakeNetwork;
using holdra::testing::ScopedEnv;
using holdra::testing::SteppingClock;
using namespace std::chrono_literals;

// Puts the process in a fixed time zone for the scope.
class TimeZone {
 public:
  explicit TimeZone(const std::string& tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) { tzset(); }
  ~TimeZone() {
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
};

std::string script_returning(const std::string& expression) {
  return "function FindProxyForURL(url, host) { return String(" + expression + "); }";
}

// 1700000000 is Tuesday 2023-11-14 22:13:20 UTC, and Wednesday 2023-11-15
// 07:13:20 in the local time zone of these cases (UTC+9).
TEST(PacHelpers, AnswerAsTheStandardFunctionsDo) {
  struct Case {
    std::string expression;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"(isPlainHostName("www"))", "true"},
      {R"(isPlainHostName("www.example.com"))", "false"},
      {R"(dnsDomainIs("www.example.com", ".example.com"))", "true"},
      {R"(dnsDomainIs("WWW.Example.COM", ".example.com"))", "true"},
      {R"(dnsDomainIs("www", ".example.com"))", "false"},
      {R"(localHostOrDomainIs("www.example.com", "www.example.com"))", "true"},
      {R"(localHostOrDomainIs("www", "www.example.com"))", "true"},
      {R"(localHostOrDomainIs("www.other.com", "www.example.com"))", "false"},
      {R"(localHostOrDomainIs("home.example.com", "www.example.com"))", "false"},
      {R"(isResolvable("intranet.corp.test"))", "true"},
      {R"(isResolvable("nowhere.test"))", "false"},
      {R"(isInNet("intranet.corp.test", "10.1.0.0", "255.255.0.0"))", "true"},
      {R"(isInNet("10.2.0.1", "10.1.0.0", "255.255.0.0"))", "false"},
      {R"(isInNet("192.168.1.7", "192.168.1.0", "255.255.255.0"))", "true"},
      {R"(isInNet("nowhere.test", "0.0.0.0", "0.0.0.0"))", "false"},
      {R"(isInNet("10.1.2.3", "10.1.0.0", "not a mask"))", "false"},
      {R"(dnsResolve("intranet.corp.test"))", "10.1.2.3"},
      {R"(dnsResolve("nowhere.test"))", "null"},
      {R"(myIpAddress())", "10.9.8.7"},
      {R"(dnsDomainLevels("www"))", "0"},
      {R"(dnsDomainLevels("www.example.com"))", "2"},
      {R"(shExpMatch("http://home.example.com/a/b", "*/a/*"))", "true"},
      {R"(shExpMatch("www.example.com", "*.example.com"))", "true"},
      {R"(shExpMatch("example.com", "*.example.com"))", "false"},
      {R"(shExpMatch("abc", "a?c"))", "true"},
      {R"(shExpMatch("abbc", "a?c"))", "false"},
      {R"(shExpMatch("a.b", "a*"))", "true"},
      {R"(shExpMatch("axb", "a.b"))", "false"},
      {R"(shExpMatch("", "*"))", "true"},
      {R"(weekdayRange("TUE", "GMT"))", "true"},
      {R"(weekdayRange("TUE"))", "false"},
      {R"(weekdayRange("WED"))", "true"},
      {R"(weekdayRange("MON", "FRI"))", "true"},
      {R"(weekdayRange("SAT", "MON"))", "false"},
      {R"(weekdayRange("FRI", "WED"))", "true"},
      {R"(weekdayRange("XYZ"))", "false"},
      {R"(dateRange(14, "GMT"))", "true"},
      {R"(dateRange(15))", "true"},
      {R"(dateRange("NOV"))", "true"},
      {R"(dateRange(2023))", "true"},
      {R"(dateRange(2022, 2024))", "true"},
      {R"(dateRange(2025, 2020))", "false"},
      {R"(dateRange(1, 10))", "false"},
      {R"(dateRange("DEC", "MAR"))", "false"},
      {R"(dateRange("OCT", "JAN"))", "true"},
      {R"(dateRange(10, "NOV", 20, "NOV"))", "true"},
      {R"(dateRange(16, "NOV", 20, "DEC"))", "false"},
      {R"(dateRange("NOV", 2023, "DEC", 2023))", "true"},
      {R"(dateRange(14, "NOV", 2023, 14, "NOV", 2023, "GMT"))", "true"},
      {R"(dateRange(1, "JAN", 2024, 1, "JAN", 2025))", "false"},
      {R"(dateRange("JAN", 5))", "false"},
      {R"(timeRange(22, "GMT"))", "true"},
      {R"(timeRange(7))", "true"},
      {R"(timeRange(7, 8))", "true"},
      {R"(timeRange(8, 9))", "false"},
      {R"(timeRange(22, 7))", "true"},
      {R"(timeRange(22, 6))", "false"},
      {R"(timeRange(7, 10, 7, 20))", "true"},
      {R"(timeRange(7, 14, 8, 0))", "false"},
      {R"(timeRange(7, 13, 20, 7, 13, 20))", "true"},
      {R"(timeRange(7, 13, 21, 8, 0, 0))", "false"},
      {R"(timeRange(1, 2, 3))", "false"},
      // Numbers past the range of the fields: an answer, never an overflow.
      {R"(timeRange(2147483647))", "false"},
      {R"(timeRange(0, 2147483647))", "true"},
      {R"(timeRange(596524, 7))", "true"},
      {R"(timeRange(0, 0, 2147483647, 2147483647))", "true"},
      {R"(timeRange(2147483647, 2147483647, 0, 0))", "false"},
      {R"(timeRange(0, 0, 0, 23, 59, 2147483647))", "true"},
      {R"(timeRange(2147483647, 2147483647, 2147483647, 2147483647, 2147483647, 2147483647))", "false"},
      {R"(timeRange(0, 99999999999))", "false"},
      {R"(timeRange(-1, 8))", "false"},
      {R"(timeRange(-2147483648, 2147483647))", "false"},
      {R"(dateRange(2147483647))", "false"},
      {R"(dateRange(1, 2147483647))", "false"},
      {R"(dateRange(2023, 2147483647))", "true"},
      {R"(dateRange(-1))", "false"},
      {R"(dateRange(99999999999))", "false"},
      {R"(weekdayRange(-1))", "false"},
      {R"(weekdayRange(2147483647, 3))", "false"},
  };
  TimeZone zone("TST-9");
  FakeNetwork network(std::map<std::string, std::string>{{"intranet.corp.test", "10.1.2.3"}});
  ManualClock clock;
  for (const Case& c : cases) {
    PacScript script(script_returning(c.expression), network, clock, 5s);
    EXPECT_EQ(script.find_proxy_for_url("http://x.test/", "x.test"), c.expected) << c.expression;
  }
}

TEST(PacScript, ReceivesTheUrlAndHost) {
  FakeNetwork network;
  ManualClock clock;
  PacScript script("function FindProxyForURL(url, host) { return url + ' ' + host; }", network, clock, 5s);
  EXPECT_EQ(script.find_proxy_for_url("https://a.test:8443/x?y=1", "a.test"), "https://a.test:8443/x?y=1 a.test");
}

TEST(PacScript, FailuresArePacErrors) {
  struct Case {
    std::string name;
    std::string source;
    bool fails_at_load;
  };
  const std::vector<Case> cases = {
      {"syntax error", "function FindProxyForURL(url, host) { return ", true},
      {"top level throws", "throw new Error('no');", true},
      {"top level never ends", "while (true) {}", true},
      {"no function", "var x = 1;", false},
      {"function throws", "function FindProxyForURL(url, host) { throw 'bad'; }", false},
      {"answer is not text", "function FindProxyForURL(url, host) { return 42; }", false},
      {"never ends", "function FindProxyForURL(url, host) { for (;;) {} }", false},
      {"catches the stop and goes on",
       "function FindProxyForURL(url, host) { for (;;) { try { for (;;) {} } catch (e) {} } }", false},
  };
  FakeNetwork network;
  SteppingClock clock;
  for (const Case& c : cases) {
    if (c.fails_at_load) {
      EXPECT_THROW(PacScript(c.source, network, clock, 5s), PacError) << c.name;
      continue;
    }
    PacScript script(c.source, network, clock, 5s);
    EXPECT_THROW(script.find_proxy_for_url("http://a.test/", "a.test"), PacError) << c.name;
  }
}

TEST(PacScript, RunawayCallIsStoppedAndTheScriptStaysUsable) {
  FakeNetwork network;
  SteppingClock clock;
  PacScript script(
      "function FindProxyForURL(url, host) { if (host == 'loop.test') { while (true) {} } return 'DIRECT'; }",
      network, clock, 5s);
  try {
    script.find_proxy_for_url("http://loop.test/", "loop.test");
    FAIL() << "the script was not stopped";
  } catch (const PacError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("timeout"));
  }
  EXPECT_EQ(script.find_proxy_for_url("http://ok.test/", "ok.test"), "DIRECT");
}

TEST(ParsePacResult, GivesTheRoutesInOrder) {
  struct Case {
    std::string answer;
    std::vector<std::string> proxies;  // "" is DIRECT
  };
  const std::vector<Case> cases = {
      {"DIRECT", {""}},
      {"PROXY proxy.test:8080", {"http://proxy.test:8080"}},
      {"PROXY a.test:3128; PROXY b.test:3128; DIRECT", {"http://a.test:3128", "http://b.test:3128", ""}},
      {"  proxy a.test:1 ;;direct; ", {"http://a.test:1", ""}},
      {"HTTPS s.test:443; HTTP h.test:80", {"https://s.test:443", "http://h.test:80"}},
      {"SOCKS s.test:1080; SOCKS4 t.test:1080; SOCKS5 u.test:1080",
       {"socks4://s.test:1080", "socks4://t.test:1080", "socks5h://u.test:1080"}},
      {"QUIC q.test:443; PROXY; PROXY p.test:1", {"http://p.test:1"}},
      {"", {""}},
      {"nonsense", {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> proxies;
    for (const ProxyRoute& route : parse_pac_result(c.answer)) {
      proxies.push_back(route.proxy);
      EXPECT_EQ(route.no_proxy, "");
    }
    EXPECT_EQ(proxies, c.proxies) << c.answer;
  }
}

TEST(WpadCandidateUrls, WalkUpToTheOrganisationsDomainAndNoFurther) {
  struct Case {
    std::string domain;
    std::vector<std::string> hosts;  // of the URLs, in order
  };
  const std::vector<Case> cases = {
      {"corp.example.com", {"wpad.corp.example.com", "wpad.example.com"}},
      {"a.b.Example.COM.", {"wpad.a.b.example.com", "wpad.b.example.com", "wpad.example.com"}},
      {"example.com", {"wpad.example.com"}},
      {"example.de", {"wpad.example.de"}},
      {"corp.example.de", {"wpad.corp.example.de", "wpad.example.de"}},
      // A registry's own second (and third) level under a country code is
      // never a candidate.
      {"corp.example.co.uk", {"wpad.corp.example.co.uk", "wpad.example.co.uk"}},
      {"example.co.uk", {"wpad.example.co.uk"}},
      {"eng.example.com.au", {"wpad.eng.example.com.au", "wpad.example.com.au"}},
      {"office.example.ne.jp", {"wpad.office.example.ne.jp", "wpad.example.ne.jp"}},
      {"branch.example.on.ca", {"wpad.branch.example.on.ca", "wpad.example.on.ca"}},
      {"school.nsw.edu.au", {"wpad.school.nsw.edu.au"}},
      {"district.k12.ca.us", {"wpad.district.k12.ca.us"}},
      // A name of three characters or fewer under a country code cannot be
      // told from a registry's level: only the names below it are tried.
      {"office.abc.de", {"wpad.office.abc.de"}},
      {"abc.de", {}},
      {"co.uk", {}},
      {"com.au", {}},
      {"k12.ca.us", {}},
      {"uk", {}},
      {"localdomain", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> urls;
    for (const std::string& host : c.hosts) urls.push_back("http://" + host + "/wpad.dat");
    EXPECT_EQ(wpad_candidate_urls(c.domain), urls) << c.domain;
  }
}

TEST(ProxyAutoConfig, DiscoveryTakesTheNearestWpadHostThatResolvesAndServes) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> names;
    std::set<std::string> serving;  // URLs whose fetch succeeds
    std::optional<std::string> found;
    std::vector<std::string> fetched;
  };
  const std::string near = "http://wpad.corp.example.com/wpad.dat";
  const std::string far = "http://wpad.example.com/wpad.dat";
  const std::vector<Case> cases = {
      {"nearest serves", {{"wpad.corp.example.com", "10.0.0.1"}, {"wpad.example.com", "10.0.0.2"}}, {near, far},
       near, {near}},
      {"nearest does not resolve", {{"wpad.example.com", "10.0.0.2"}}, {near, far}, far, {far}},
      {"nearest fails to serve", {{"wpad.corp.example.com", "10.0.0.1"}, {"wpad.example.com", "10.0.0.2"}}, {far},
       far, {near, far}},
      {"nothing resolves", {}, {near, far}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto network = std::make_shared<FakeNetwork>(c.names, "corp.example.com");
    std::vector<std::string> fetched;
    ProxyAutoConfigSettings settings;
    settings.network = network;
    settings.fetch = [&](const std::string& url) -> std::string {
      fetched.push_back(url);
      if (!c.serving.count(url)) throw PacError("404");
      return "function FindProxyForURL(u, h) { return 'PROXY p.test:1'; }";
    };
    ProxyAutoConfig pac(settings);
    const auto found = pac.discover();
    EXPECT_EQ(found ? std::optional<std::string>(found->first) : std::nullopt, c.found) << c.name;
    EXPECT_EQ(fetched, c.fetched) << c.name;
  }
}

TEST(ProxyAutoConfig, UnavailableScriptMeansDirectAndIsLoggedOnce) {
  LogCapture log("http_session");
  ProxyAutoConfigSettings settings;
  settings.network = std::make_shared<FakeNetwork>();
  settings.fetch = [](const std::string& url) -> std::string { throw PacError(url + " answered with status 404"); };
  ProxyAutoConfig pac(settings);
  for (int i = 0; i < 3; ++i) {
    auto chooser = pac.chooser_from_url("http://pac.test/proxy.pac");
    EXPECT_EQ(chooser->routes_for("http://server.test/"), std::vector<ProxyRoute>{ProxyRoute{}});
  }
  const auto lines = log.lines();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARNING - Proxy auto-config is not available, sending requests directly");
  });
  EXPECT_EQ(warnings, 1);
}

TEST(ProxyAutoConfig, ChooserEvaluatesTheFetchedScriptForEachUrl) {
  ProxyAutoConfigSettings settings;
  settings.network = std::make_shared<FakeNetwork>();
  settings.fetch = [](const std::string&) -> std::string {
    return "function FindProxyForURL(url, host) {"
           "  if (dnsDomainIs(host, '.inside.test')) return 'DIRECT';"
           "  return 'PROXY p.test:3128; DIRECT'; }";
  };
  ProxyAutoConfig pac(settings);
  auto chooser = pac.chooser_from_url("http://pac.test/proxy.pac");
  EXPECT_EQ(chooser->routes_for("http://a.inside.test/x"), std::vector<ProxyRoute>{ProxyRoute{}});
  EXPECT_EQ(chooser->routes_for("https://outside.test/x"),
            (std::vector<ProxyRoute>{ProxyRoute{"http://p.test:3128", ""}, ProxyRoute{}}));
}

}  // namespace
}  // namespace holdra
