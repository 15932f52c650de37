#include "core/server/http_session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "test_doubles.h"
#include "test_servers.h"

namespace holdra {
namespace {

using holdra::testing::closed_port;
using holdra::testing::FakeNetwork;
using holdra::testing::LogCapture;
using holdra::testing::NoProxyEnvironment;
using holdra::testing::ScopedEnv;
using holdra::testing::SteppingClock;
using holdra::testing::TestServer;
using holdra::testing::Tinyproxy;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string down_url(std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(closed_port());
}

// The failover cursor's own log lines, in order.
std::vector<std::string> cursor_lines(const LogCapture& log) {
  static const std::vector<std::string> prefixes = {
      "DEBUG - Testing if is reachable", "DEBUG - Reachable ", "DEBUG - Failed to reach",
      "DEBUG - Setting the session",     "WARNING - Cannot reach url",
  };
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    for (const auto& prefix : prefixes) {
      if (line.starts_with(prefix)) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

// Whether the echo answer shows that the request went through tinyproxy.
bool went_through_proxy(const HttpResponse& response) {
  return response.json_body()["headers"].value("Via", "").find("tinyproxy") != std::string::npos;
}

class HttpSessionManagerTest : public ::testing::Test {
 protected:
  NoProxyEnvironment no_proxy_;
  LogCapture log_{"http_session"};
  TestServer server_;
};

TEST_F(HttpSessionManagerTest, MainDownAlternativeUpStopsOnTheAlternativeWithSystemSettings) {
  const std::string alternative = server_.url("/");
  HttpSessionManager manager({down_url(), alternative}, false, "");
  EXPECT_EQ(manager.active_url(), alternative);
  EXPECT_EQ(manager.session_mode(), DEFAULT_SESSION_MODE);
  EXPECT_EQ(manager.default_session_mode(), DEFAULT_SESSION_MODE);
}

TEST_F(HttpSessionManagerTest, EverythingDownTriesEachUrlPerModeAndRestsOnTheMainUrl) {
  const std::string main = down_url(), alternative = down_url();
  HttpSessionManager manager({main, alternative}, false, "");
  EXPECT_EQ(manager.active_url(), main);
  EXPECT_EQ(manager.session_mode(), DEFAULT_SESSION_MODE);
  EXPECT_THAT(cursor_lines(log_),
              ElementsAre("DEBUG - Testing if is reachable with system proxy config",
                          "WARNING - Cannot reach url " + main, "WARNING - Cannot reach url " + alternative,
                          "DEBUG - Failed to reach the API Server with system proxy config.",
                          "DEBUG - Testing if is reachable without proxy", "WARNING - Cannot reach url " + main,
                          "WARNING - Cannot reach url " + alternative,
                          "DEBUG - Failed to reach the API Server without proxy.",
                          "DEBUG - Setting the session with default API/Proxy config..."));
}

TEST_F(HttpSessionManagerTest, CursorResumesAfterItsLastStopThroughEveryCombination) {
  const std::string a = server_.url("/status/200"), b = server_.url("/");
  HttpSessionManager manager({a, b}, false, "");
  struct Stop {
    SessionMode mode;
    std::string url;
  };
  const std::vector<Stop> expected = {
      {DEFAULT_SESSION_MODE, a}, {DEFAULT_SESSION_MODE, b}, {REQUESTS_NO_PROXY, a}, {REQUESTS_NO_PROXY, b},
      {DEFAULT_SESSION_MODE, a},  // the return to the defaults after a full cycle
      {DEFAULT_SESSION_MODE, a}, {DEFAULT_SESSION_MODE, b},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) manager.find_next_proxy_apiserver();
    EXPECT_EQ(manager.session_mode(), expected[i].mode) << "stop " << i;
    EXPECT_EQ(manager.active_url(), expected[i].url) << "stop " << i;
  }
  EXPECT_EQ(log_.count("DEBUG - Setting the session with default API/Proxy config..."), 1u);
}

TEST_F(HttpSessionManagerTest, PassWalksTheListAsItWasWhenThePassBegan) {
  const std::string a = server_.url("/status/200"), b = server_.url("/");
  const std::string c = server_.url("/status/204"), d = "https://127.0.0.1:" + std::to_string(closed_port());
  HttpSessionManager manager({a, b, c, d}, false, "");
  ASSERT_EQ(manager.active_url(), a);
  manager.prioritize_https_urls();  // the walk goes on over a, b, c, d all the same
  manager.find_next_proxy_apiserver();
  EXPECT_EQ(manager.active_url(), b);
  manager.find_next_proxy_apiserver();
  EXPECT_EQ(manager.active_url(), c);
}

TEST_F(HttpSessionManagerTest, StatusesBelow500CountAsReachable) {
  struct Case {
    int status;
    bool reachable;
  };
  const std::vector<Case> cases = {{200, true}, {301, true}, {404, true}, {405, true},
                                   {499, true}, {500, false}, {502, false}, {503, false}};
  HttpSessionManager manager({server_.url("/")}, false, "");
  for (const Case& c : cases) {
    HttpSession session = manager.get_http_session();
    EXPECT_EQ(manager.do_test(session, server_.url("/status/" + std::to_string(c.status))), c.reachable) << c.status;
  }
  HttpSession session = manager.get_http_session();
  EXPECT_THROW(manager.do_test(session, down_url()), HttpConnectionError);
  const auto heads = server_.requests();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads.back()["method"], "HEAD");
  EXPECT_EQ(heads.back()["path"], "/status/503");
}

TEST_F(HttpSessionManagerTest, ServerErrorIsPassedOverSilentlyAndNotFoundIsReachable) {
  const std::string failing = server_.url("/status/502"), not_found = server_.url("/status/404");
  HttpSessionManager manager({failing, not_found}, false, "");
  EXPECT_EQ(manager.active_url(), not_found);
  EXPECT_THAT(cursor_lines(log_), ElementsAre("DEBUG - Testing if is reachable with system proxy config",
                                              "DEBUG - Reachable with system proxy config to " + not_found));
}

TEST_F(HttpSessionManagerTest, IsReachableTestsTheActiveUrlWithoutMovingTheCursor) {
  HttpSessionManager up({server_.url("/")}, false, "");
  EXPECT_TRUE(up.is_reachable());

  const std::string main = down_url();
  HttpSessionManager down({main}, false, "");
  LogCapture after("http_session");
  EXPECT_FALSE(down.is_reachable());
  EXPECT_EQ(after.count("WARNING - Cannot reach url " + main), 1u);
  EXPECT_EQ(down.active_url(), main);
  EXPECT_EQ(down.session_mode(), DEFAULT_SESSION_MODE);

  HttpSessionManager failing({server_.url("/status/502")}, false, "");
  EXPECT_FALSE(failing.is_reachable());
}

TEST_F(HttpSessionManagerTest, DiscoveryWithPacUrlStartsWithPacOnTheMainUrl) {
  server_.set_pac("function FindProxyForURL(url, host) { return 'DIRECT'; }");
  const std::string main = server_.url("/"), alternative = server_.url("/status/200");
  HttpSessionManager manager({main, alternative}, true, server_.url("/pac"));
  EXPECT_EQ(manager.default_session_mode(), PAC_SESSION_MODE);
  EXPECT_EQ(manager.session_mode(), PAC_SESSION_MODE);
  EXPECT_EQ(manager.active_url(), main);
  EXPECT_THAT(cursor_lines(log_),
              ElementsAre("DEBUG - Testing if is reachable with PAC", "DEBUG - Reachable with PAC to " + main));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/pac");
  EXPECT_EQ(requests[1]["method"], "HEAD");
  EXPECT_EQ(requests[1]["path"], "/");
}

TEST_F(HttpSessionManagerTest, DiscoveryWithoutPacUrlStartsWithDiscovery) {
  SessionEnvironment environment;
  environment.network = std::make_shared<FakeNetwork>();  // no domain: nothing to discover, so direct
  HttpSessionManager manager({server_.url("/")}, true, "", true, 30, environment);
  EXPECT_EQ(manager.default_session_mode(), DISCOVERY_SESSION_MODE);
  EXPECT_EQ(manager.session_mode(), DISCOVERY_SESSION_MODE);
  EXPECT_THAT(cursor_lines(log_), ElementsAre("DEBUG - Testing if is reachable with PAC discovery",
                                              "DEBUG - Reachable with PAC Discovery to " + server_.url("/")));
}

TEST_F(HttpSessionManagerTest, PacSessionsGoThroughTheProxyTheScriptNames) {
  Tinyproxy proxy;
  // The script sees the scheme, host and port only: the server's other name
  // stands for the hosts it sends directly.
  server_.set_pac("function FindProxyForURL(url, host) {\n"
                  "  if (host == 'localhost') return 'DIRECT';\n"
                  "  return 'PROXY " + proxy.address() + "; DIRECT';\n}\n");
  std::string direct_url = server_.url("/direct/x");
  direct_url.replace(direct_url.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::string name;
    bool discovery_only;
  };
  for (const Case& c : {Case{"configured PAC URL", false}, Case{"PAC file found by discovery", true}}) {
    SessionEnvironment environment;
    environment.network =
        std::make_shared<FakeNetwork>(std::map<std::string, std::string>{{"wpad.corp.test", "127.0.0.1"}}, "corp.test");
    std::vector<std::string> fetched;
    environment.fetch_pac = [&](const std::string& url) {
      fetched.push_back(url);
      // The discovered name stands for the test server.
      return fetch_pac_file(url == "http://wpad.corp.test/wpad.dat" ? server_.url("/pac") : url, true, std::nullopt);
    };
    HttpSessionManager manager({server_.url("/")}, true, c.discovery_only ? "" : server_.url("/pac"), true, 30,
                               environment);
    EXPECT_EQ(manager.session_mode(), c.discovery_only ? DISCOVERY_SESSION_MODE : PAC_SESSION_MODE) << c.name;

    HttpSession session = manager.get_http_session();
    EXPECT_TRUE(went_through_proxy(session.get(server_.url("/via-proxy/" + std::to_string(c.discovery_only)))))
        << c.name;
    EXPECT_FALSE(went_through_proxy(session.get(direct_url))) << c.name;
    EXPECT_THAT(proxy.log(), HasSubstr("GET " + server_.url("/via-proxy/" + std::to_string(c.discovery_only))))
        << c.name;
    EXPECT_EQ(fetched.back(), c.discovery_only ? "http://wpad.corp.test/wpad.dat" : server_.url("/pac")) << c.name;
  }
}

TEST_F(HttpSessionManagerTest, RunawayPacScriptIsStoppedAndRequestsGoDirect) {
  server_.set_pac("function FindProxyForURL(url, host) { while (true) {} }");
  SteppingClock clock;
  SessionEnvironment environment;
  environment.clock = &clock;
  HttpSessionManager manager({server_.url("/")}, true, server_.url("/pac"), true, 30, environment);
  EXPECT_EQ(manager.session_mode(), PAC_SESSION_MODE);
  HttpSession session = manager.get_http_session();
  const HttpResponse response = session.get(server_.url("/after"));
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(went_through_proxy(response));
  const auto lines = log_.lines();
  std::vector<std::string> fallbacks;
  for (const auto& line : lines) {
    if (line.starts_with("WARNING - Proxy auto-config is not available")) fallbacks.push_back(line);
  }
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_THAT(fallbacks[0], HasSubstr("timeout"));
}

TEST_F(HttpSessionManagerTest, UnreachablePacFileMeansDirectRequests) {
  HttpSessionManager manager({server_.url("/")}, true, down_url() + "/proxy.pac");
  EXPECT_EQ(manager.session_mode(), PAC_SESSION_MODE);
  EXPECT_EQ(manager.get_http_session().get(server_.url("/x")).status, 200);
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("WARNING - Proxy auto-config is not available");
                          }),
            1);
}

TEST_F(HttpSessionManagerTest, SystemProxyModeFollowsTheEnvironmentAndNoProxyModeIgnoresIt) {
  Tinyproxy proxy;
  ScopedEnv http_proxy("http_proxy", "http://" + proxy.address());
  HttpSessionManager manager({server_.url("/")}, false, "");
  ASSERT_EQ(manager.session_mode(), DEFAULT_SESSION_MODE);
  EXPECT_TRUE(went_through_proxy(manager.get_http_session().get(server_.url("/system"))));
  {
    ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    EXPECT_FALSE(went_through_proxy(manager.get_http_session().get(server_.url("/excepted"))));
  }
  manager.find_next_proxy_apiserver();
  ASSERT_EQ(manager.session_mode(), REQUESTS_NO_PROXY);
  ScopedEnv all_proxy("ALL_PROXY", "http://" + proxy.address());
  EXPECT_FALSE(went_through_proxy(manager.get_http_session().get(server_.url("/none"))));
  EXPECT_THAT(proxy.log(), HasSubstr("GET " + server_.url("/system")));
  EXPECT_THAT(proxy.log(), Not(HasSubstr("/none")));
}

TEST_F(HttpSessionManagerTest, PrioritizingPutsHttpsFirstInStableOrder) {
  const std::string a = down_url(), b = down_url("https"), c = down_url(), d = down_url("HTTPS");
  HttpSessionManager manager({a, b, c, d}, false, "");
  manager.prioritize_https_urls();
  EXPECT_THAT(manager.urls(), ElementsAre(b, d, a, c));
  EXPECT_EQ(manager.active_url(), b);
  EXPECT_TRUE(manager.is_active_url_safe());
}

TEST_F(HttpSessionManagerTest, HttpsScopeRestoresListAndActiveUrlEvenOnError) {
  const std::string a = down_url(), b = down_url("https"), c = down_url(), d = down_url("https");
  HttpSessionManager manager({a, b, c, d}, false, "");
  ASSERT_EQ(manager.active_url(), a);
  try {
    https_context_manager scope(manager);
    EXPECT_THAT(manager.urls(), ElementsAre(b, d, a, c));
    EXPECT_EQ(manager.active_url(), b);
    throw HttpConnectionError("deployment request failed", 7);
  } catch (const HttpConnectionError&) {
  }
  EXPECT_THAT(manager.urls(), ElementsAre(a, b, c, d));
  EXPECT_EQ(manager.active_url(), a);
  EXPECT_FALSE(manager.is_active_url_safe());
  EXPECT_EQ(log_.count("DEBUG - Prioritizing https urls..."), 1u);
  EXPECT_EQ(log_.count("DEBUG - Exiting prioritized https urls context..."), 1u);
}

TEST(HttpSessionManagerStatic, HttpsSchemeInAnyCaseIsSafe) {
  struct Case {
    std::string url;
    bool safe;
  };
  const std::vector<Case> cases = {{"https://a.test", true}, {"HTTPS://a.test", true}, {"HttpS://a.test:1/x", true},
                                   {"http://a.test", false}, {"httpsx://a.test", false}, {"a.test/https", false},
                                   {"", false}};
  for (const Case& c : cases) EXPECT_EQ(HttpSessionManager::is_url_safe(c.url), c.safe) << c.url;
}

TEST(HttpSessionManagerStatic, NeedsAtLeastOneUrl) {
  EXPECT_THROW(HttpSessionManager({}, false, ""), UsageError);
}

}  // namespace
}  // namespace holdra
