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
    EXPECT_EQ(script.find_proxy_for_url("http://x.test/"), c.expected) << c.expression;
  }
}

TEST(PacScript, SeesOnlyTheSchemeHostAndPortOfTheUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://inv.example.com/api/inventory/?invid=0f1e&token=abc#x", "https://inv.example.com/ inv.example.com"},
      {"https://user:pw@a.test:8443/x?y=1", "https://a.test:8443/ a.test"},
      {"http://[::1]:8080/p?q", "http://[::1]:8080/ ::1"},
  };
  FakeNetwork network;
  ManualClock clock;
  PacScript script("function FindProxyForURL(url, host) { return url + ' ' + host; }", network, clock, 5s);
  for (const auto& [url, seen] : cases) EXPECT_EQ(script.find_proxy_for_url(url), seen) << url;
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
      {"getter throws",
       "Object.defineProperty(this, 'FindProxyForURL', { get: function () { throw new Error('no'); } });", false},
      {"getter never ends", "Object.defineProperty(this, 'FindProxyForURL', { get: function () { for (;;) {} } });",
       false},
      {"thrown value's text never ends",
       "function FindProxyForURL(url, host) { throw { toString: function () { for (;;) {} } }; }", false},
      // Finalizers would run when the heap is collected or destroyed, outside
      // any limit: the interpreter's own object that sets them is not there.
      {"finalizer", "var o = {}; o.self = o; Duktape.fin(o, function () { for (;;) {} }); o = null;", true},
  };
  FakeNetwork network;
  SteppingClock clock;
  for (const Case& c : cases) {
    if (c.fails_at_load) {
      EXPECT_THROW(PacScript(c.source, network, clock, 5s), PacError) << c.name;
      continue;
    }
    PacScript script(c.source, network, clock, 5s);
    EXPECT_THROW(script.find_proxy_for_url("http://a.test/"), PacError) << c.name;
  }
}

TEST(PacScript, StoppedCallLeavesTheScriptUsable) {
  struct Case {
    std::string branch;  // run for host stop.test
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"while (true) {}", "timeout"},
      {"var s = 'x'; for (;;) s += s;", "out of memory"},
  };
  FakeNetwork network;
  SteppingClock clock;
  for (const Case& c : cases) {
    PacScript script("function FindProxyForURL(url, host) { if (host == 'stop.test') { " + c.branch +
                         " } return 'DIRECT'; }",
                     network, clock, 5s, 8 * 1024 * 1024);
    try {
      script.find_proxy_for_url("http://stop.test/");
      ADD_FAILURE() << c.branch << ": not stopped";
    } catch (const PacError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason)) << c.branch;
    }
    EXPECT_EQ(script.find_proxy_for_url("http://ok.test/"), "DIRECT") << c.branch;
  }
}

// Scripts that would hold the agent for minutes or take its memory; each must
// end with a PacError that names the limit reached. Only the limit under test
// can stop a case: for the memory cases time stands still; for the others the
// clock moves 100 ms at each read, so that they are stopped after a bounded
// number of checks without the test waiting.
TEST(PacScript, RunawayScriptsAreStoppedByTimeOrMemory) {
  struct Case {
    std::string name;
    std::string body;  // of FindProxyForURL, or the top level when `at_load`
    std::string reason;
    bool at_load = false;
  };
  const std::string long_text = "var h = 'a'.repeat(1 << 20), n = 'a'.repeat(1 << 19) + 'b';";
  const std::vector<Case> cases = {
      {"doubling a text", "var s = 'x'; for (;;) s += s;", "out of memory"},
      {"growing an array", "var a = []; for (var i = 0;; i++) a.push({i: i, s: 'item ' + i});", "out of memory"},
      {"catching the refusal", "var s; for (;;) { try { s = 'x'; for (;;) s += s; } catch (e) {} }", "out of memory"},
      {"growing at the top level", "var keep = []; for (;;) keep.push('x' + keep.length);", "out of memory", true},
      {"search for a long text", long_text + "h.indexOf(n);", "timeout"},
      {"split on a long text", long_text + "h.split(n);", "timeout"},
      {"replace of a long text", long_text + "h.replace(n, '');", "timeout"},
      {"backtracking expression", "/^(?:a+)+b$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa');", "timeout"},
      {"walk of a huge array-like", "Array.prototype.join.call({length: 4294967295}, '');", "timeout"},
      {"search of a huge array-like", "Array.prototype.indexOf.call({length: 2147483647}, 1);", "timeout"},
      {"shell expression on a long text", "shExpMatch('a'.repeat(1 << 20), '*' + 'a'.repeat(1 << 19) + 'b');",
       "timeout"},
  };
  FakeNetwork network;
  SteppingClock moving;
  ManualClock still;
  for (const Case& c : cases) {
    const std::string source =
        c.at_load ? c.body : "function FindProxyForURL(url, host) { " + c.body + " return 'DIRECT'; }";
    Clock& clock = c.reason == "out of memory" ? static_cast<Clock&>(still) : moving;
    try {
      PacScript script(source, network, clock, 5s, 8 * 1024 * 1024);
      script.find_proxy_for_url("http://a.test/");
      ADD_FAILURE() << c.name << ": not stopped";
    } catch (const PacError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason)) << c.name;
    }
  }
}

// A loop around a call that takes long without running bytecode or
// allocating is checked every few hundred instructions: far fewer turns than
// the tens of thousands of calls that would pass between two checks otherwise.
TEST(PacScript, LoopAroundACostlyCallIsCheckedOften) {
  FakeNetwork network;
  SteppingClock clock;
  PacScript script(
      "var turns = 0; var s = 'a'.repeat(1 << 12);"
      "function FindProxyForURL(url, host) {"
      "  if (host == 'count.test') return String(turns);"
      "  for (;;) { s.indexOf('b'); turns++; } }",
      network, clock, 5s);
  EXPECT_THROW(script.find_proxy_for_url("http://loop.test/"), PacError);
  const std::string turns = script.find_proxy_for_url("http://count.test/");
  // 5 s are 50 reads of the clock, and a turn takes a few instructions.
  EXPECT_LE(std::stol(turns), 50 * 1024) << turns;
}

// Each lookup takes one second of the five the script has; no lookup starts
// once the time is up, even when the script catches the error and goes on.
TEST(PacScript, NameLookupsStopAtTheDeadline) {
  const std::vector<std::string> loops = {
      "for (;;) dnsResolve('slow.test');",
      "for (;;) { try { dnsResolve('slow.test'); } catch (e) {} }",
      "for (;;) { try { isResolvable('slow.test'); } catch (e) {} }",
      "for (;;) { try { isInNet('slow.test', '10.0.0.0', '255.0.0.0'); } catch (e) {} }",
  };
  for (const std::string& loop : loops) {
    FakeNetwork network;
    ManualClock clock;
    network.on_lookup = [&clock] { clock.advance(1s); };
    PacScript script("function FindProxyForURL(url, host) { " + loop + " }", network, clock, 5s);
    EXPECT_THROW(script.find_proxy_for_url("http://a.test/"), PacError) << loop;
    EXPECT_LE(network.resolved.size(), 5u) << loop;
  }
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

TEST(ProxyAutoConfig, ChooserShowsTheScriptOnlyTheOriginOfTheRequest) {
  auto network = std::make_shared<FakeNetwork>();
  ProxyAutoConfigSettings settings;
  settings.network = network;
  settings.fetch = [](const std::string&) -> std::string {
    return "function FindProxyForURL(url, host) { isResolvable(url); isResolvable(host); return 'DIRECT'; }";
  };
  ProxyAutoConfig pac(settings);
  auto chooser = pac.chooser_from_url("http://pac.test/proxy.pac");
  chooser->routes_for("https://inv.example.com/api/inventory/?invid=0f1e2d&challenge=abc");
  EXPECT_EQ(network->resolved, (std::vector<std::string>{"https://inv.example.com/", "inv.example.com"}));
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
