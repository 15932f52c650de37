#include "core/server/http_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/server/proxy_auto_config.h"
#include "core/server/proxy_environment.h"
#include "test_servers.h"

namespace holdra {
namespace {

using holdra::testing::closed_port;
using holdra::testing::NoProxyEnvironment;
using holdra::testing::TempDir;
using holdra::testing::TestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class FixedRoutes final : public ProxyChooser {
 public:
  explicit FixedRoutes(std::vector<ProxyRoute> routes) : routes_(std::move(routes)) {}
  std::vector<ProxyRoute> routes_for(const std::string&) override { return routes_; }

 private:
  std::vector<ProxyRoute> routes_;
};

class HttpSessionTest : public ::testing::Test {
 protected:
  NoProxyEnvironment no_proxy_;
  TestServer server_;
  TempDir dir_;
};

// What the echo server saw of a request.
struct Seen {
  std::string method;
  std::string path;
  json headers;
  std::string body;
};

Seen seen(const HttpResponse& response) {
  const json echo = response.json_body();
  return Seen{echo["method"], echo["path"], echo["headers"], echo["body"]};
}

TEST_F(HttpSessionTest, SendsRequestsAsBuilt) {
  dir_.write("inventory.zip", "ZIPDATA");
  struct Case {
    std::string name;
    HttpRequest request;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::vector<std::string> body_parts;  // in this order
  };
  HttpRequest get;
  get.url = server_.url("/api/task-execution/");
  get.params = {{"agent__uuid", "a b&c"}, {"status", "0"}, {"t", "2024-01-01T10:00:00%2B01%3A00"}};
  get.headers = {{"Accept", "application/json"}, {"Ostrel-Client", "agent"}};

  HttpRequest post_json;
  post_json.method = "POST";
  post_json.url = server_.url("/api/agent/");
  post_json.json_body = json{{"version", "1.2.3"}, {"installed_with_secret_key", false}};

  HttpRequest post_form;
  post_form.method = "POST";
  post_form.url = server_.url("/api/agent-resync/");
  post_form.form = {{"agent_uuid", "u-1"}, {"reinstall", "True"}};

  HttpRequest patch;
  patch.method = "PATCH";
  patch.url = server_.url("/api/task-execution/7/");
  patch.json_body = json{{"status", 2}};

  HttpRequest raw;
  raw.method = "POST";
  raw.url = server_.url("/api/agent-error/");
  raw.data = R"({"agent_uuid": "u", "message": "m", "level": 40})";
  raw.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Agent-Server-Validation"}};

  HttpRequest multipart;
  multipart.method = "POST";
  multipart.url = server_.url("/api/inventory/");
  multipart.multipart_fields = {{"agent_version", "1.2.3"}, {"encrypted", "false"}};
  multipart.files = {MultipartFile{"content", "inventory.zip", "zip", dir_ / "inventory.zip", std::nullopt},
                     MultipartFile{"logfile", "logfile.zip", "zip", {}, std::string("LOGDATA")}};

  const std::vector<Case> cases = {
      {"query parameters", get, "GET",
       "/api/task-execution/?agent__uuid=a%20b%26c&status=0&t=2024-01-01T10%3A00%3A00%252B01%253A00",
       {{"Accept", "application/json"}, {"Ostrel-Client", "agent"}, {"User-Agent", default_user_agent()}},
       {}},
      {"JSON body", post_json, "POST", "/api/agent/", {{"Content-Type", "application/json"}},
       {R"({"version":"1.2.3","installed_with_secret_key":false})"}},
      {"form body", post_form, "POST", "/api/agent-resync/",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, {"agent_uuid=u-1&reinstall=True"}},
      {"PATCH", patch, "PATCH", "/api/task-execution/7/", {}, {R"({"status":2})"}},
      {"raw body and own User-Agent", raw, "POST", "/api/agent-error/",
       {{"Content-Type", "application/json"}, {"User-Agent", "Agent-Server-Validation"}},
       {R"({"agent_uuid": "u", "message": "m", "level": 40})"}},
      {"multipart, fields before files", multipart, "POST", "/api/inventory/", {},
       {"name=\"agent_version\"", "1.2.3", "name=\"encrypted\"", "false",
        "name=\"content\"; filename=\"inventory.zip\"", "Content-Type: zip", "ZIPDATA",
        "name=\"logfile\"; filename=\"logfile.zip\"", "LOGDATA"}},
  };
  HttpSession session({});
  for (const Case& c : cases) {
    const HttpResponse response = session.request(c.request);
    ASSERT_EQ(response.status, 200) << c.name;
    const Seen s = seen(response);
    EXPECT_EQ(s.method, c.method) << c.name;
    EXPECT_EQ(s.path, c.path) << c.name;
    EXPECT_FALSE(s.headers.contains("Expect")) << c.name;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(s.headers.value(name, ""), value) << c.name << " " << name;
    std::size_t at = 0;
    for (const std::string& part : c.body_parts) {
      const auto found = s.body.find(part, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << part << " in order in " << s.body;
      at = found + part.size();
    }
  }
  EXPECT_THAT(seen(session.request(multipart)).headers.value("Content-Type", ""), HasSubstr("multipart/form-data"));
}

TEST_F(HttpSessionTest, ErrorStatusesAreAnswersNotErrors) {
  HttpSession session({});
  for (long status : {200L, 404L, 405L, 429L, 500L, 502L}) {
    const HttpResponse head = session.head(server_.url("/status/" + std::to_string(status)));
    EXPECT_EQ(head.status, status);
    const HttpResponse get = session.get(server_.url("/status/" + std::to_string(status)));
    EXPECT_EQ(get.status, status);
    EXPECT_EQ(get.ok(), status < 400);
  }
  const HttpResponse echo = session.get(server_.url("/"));
  EXPECT_EQ(echo.header("x-ECHO"), "yes");
  EXPECT_EQ(echo.header("missing"), std::nullopt);
  EXPECT_EQ(echo.url, server_.url("/"));
}

TEST_F(HttpSessionTest, NoAnswerIsATypedError) {
  HttpSession session({});
  try {
    session.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/agent.msi?Signature=c2lnbmVk");
    FAIL() << "refused connection did not throw";
  } catch (const HttpTimeoutError&) {
    FAIL() << "a refused connection is not a time-out";
  } catch (const HttpConnectionError& e) {
    EXPECT_NE(e.curl_code(), 0);
    // The text is logged: it names the URL without its query (a download's signature).
    EXPECT_NE(std::string(e.what()).find("/agent.msi: "), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("c2lnbmVk"), std::string::npos) << e.what();
  }
  HttpRequest hang;
  hang.timeout = 1s;
  EXPECT_THROW(session.get(server_.url("/hang"), hang), HttpTimeoutError);
  EXPECT_THROW(session.get("ftp://127.0.0.1/"), HttpConnectionError);
}

TEST_F(HttpSessionTest, StreamsADownloadToAFile) {
  HttpSession session({});
  HttpRequest request;
  request.download_to = dir_ / "installer.bin";
  const HttpResponse response = session.get(server_.url("/download/100000"), request);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  const std::string data = dir_.read("installer.bin");
  ASSERT_EQ(data.size(), 100000u);
  EXPECT_EQ(data.substr(0, 20), "0123456789abcdef0123");

  request.download_to = dir_ / "missing-dir" / "x.bin";
  EXPECT_THROW(session.get(server_.url("/download/10"), request), FileError);
}

TEST_F(HttpSessionTest, AnswersPastTheirCapAreStoppedAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::uint64_t> cap;
    bool to_file;
    std::size_t expected_size;  // 0: HttpTooLargeError
  };
  const std::vector<Case> cases = {
      {"exactly the cap", "/download/1000", 1000, false, 1000},
      {"announced beyond the cap", "/download/1001", 1000, false, 0},
      {"announced beyond the cap, to a file", "/download/1001", 1000, true, 0},
      {"endless answer", "/endless", 1 << 20, false, 0},
      {"endless answer, to a file", "/endless", 1 << 20, true, 0},
      {"no cap", "/download/300000", std::nullopt, true, 300000},
      // Headers have their cap whatever the request.
      {"endless headers", "/endless-headers", std::nullopt, false, 0},
  };
  HttpSession session({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.max_body_bytes = c.cap;
    request.timeout = 30s;
    if (c.to_file) request.download_to = dir_ / "download.bin";
    if (c.expected_size == 0) {
      try {
        session.get(server_.url(c.path), request);
        ADD_FAILURE() << "the answer was taken whole";
      } catch (const HttpTooLargeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("larger than"));
      }
      EXPECT_FALSE(dir_.exists("download.bin"));
    } else {
      const HttpResponse response = session.get(server_.url(c.path), request);
      EXPECT_EQ(c.to_file ? dir_.read("download.bin").size() : response.body.size(), c.expected_size);
      std::filesystem::remove(dir_ / "download.bin");
    }
  }
}

TEST_F(HttpSessionTest, PacFileHasItsCap) {
  const std::string body = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
  std::string at_cap = body + std::string(MAX_PAC_FILE_BYTES - body.size(), ' ');
  server_.set_pac(at_cap);
  EXPECT_EQ(fetch_pac_file(server_.url("/pac"), true, std::nullopt).size(), MAX_PAC_FILE_BYTES);
  server_.set_pac(at_cap + " ");
  EXPECT_THROW(fetch_pac_file(server_.url("/pac"), true, std::nullopt), HttpTooLargeError);
}

TEST_F(HttpSessionTest, DeadlineCutsOffAnAnswerThatTrickles) {
  HttpSession session({});
  HttpRequest request;
  request.timeout = 30s;  // a byte every 50 ms never stalls
  request.deadline = 1s;
  request.download_to = dir_ / "slow.bin";
  // The answer goes on for a minute; only the deadline ends it before.
  EXPECT_THROW(session.get(server_.url("/trickle/50"), request), HttpTimeoutError);
  EXPECT_FALSE(dir_.exists("slow.bin"));
}

TEST_F(HttpSessionTest, RedirectsAreFollowedOnlyWhereAllowed) {
  TestServer tls_server(TestServer::Options{true, std::nullopt, true});
  HttpSession session({true, tls_server.ca_file(), std::make_shared<DirectProxyChooser>()});
  const std::string to_plain = server_.url("/landed");
  const std::string to_tls = tls_server.url("/landed");
  struct Case {
    std::string name;
    std::string url;
    std::optional<bool> follow;
    long status;  // 0: HttpConnectionError
  };
  const std::vector<Case> cases = {
      {"HTTP to HTTPS", server_.url("/redirect/302?to=" + to_tls), std::nullopt, 200},
      {"HTTPS to HTTPS", tls_server.url("/redirect/307?to=" + to_tls), std::nullopt, 200},
      {"HTTPS to HTTP: never", tls_server.url("/redirect/307?to=" + to_plain), std::nullopt, 0},
      {"HTTPS to HTTP, permanent: never", tls_server.url("/redirect/308?to=" + to_plain), std::nullopt, 0},
      {"not followed when asked", server_.url("/redirect/307?to=" + to_plain), false, 307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "POST";
    request.url = c.url;
    request.data = "secret body";
    request.follow_redirects = c.follow;
    if (c.status == 0) {
      EXPECT_THROW(session.request(request), HttpConnectionError);
    } else {
      EXPECT_EQ(session.request(request).status, c.status);
    }
  }
  for (const auto& seen : server_.requests()) EXPECT_NE(seen["path"], "/landed") << "the plain server was reached";
}

TEST(RequestBodySize, CountsWhatIsSent) {
  testing::TempDir dir;
  dir.write("part.zip", std::string(5000, 'z'));
  HttpRequest multipart;
  multipart.multipart_fields = {{"agent_version", "1.2.3"}};
  multipart.files = {MultipartFile{"content", "part.zip", "zip", dir / "part.zip", std::nullopt},
                     MultipartFile{"logfile", "logfile.zip", "zip", {}, std::string(300, 'l')},
                     MultipartFile{"gone", "gone.zip", "zip", dir / "missing.zip", std::nullopt}};
  HttpRequest raw;
  raw.data = std::string(42, 'x');
  HttpRequest form;
  form.form = {{"a", "b c"}};
  HttpRequest body;
  body.json_body = json{{"k", 1}};
  EXPECT_EQ(request_body_size(multipart), 18u + 5000u + 300u);  // a field's name and value, then the files
  EXPECT_EQ(request_body_size(raw), 42u);
  EXPECT_EQ(request_body_size(form), 7u);  // a=b%20c
  EXPECT_EQ(request_body_size(body), 7u);  // {"k":1}
  EXPECT_EQ(request_body_size(HttpRequest{}), 0u);
}

TEST_F(HttpSessionTest, UnreachableProxyIsPassedOverForTheNextRoute) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  HttpSession with_fallback({true, std::nullopt, std::make_shared<FixedRoutes>(std::vector<ProxyRoute>{
                                                     ProxyRoute{dead_proxy, ""}, ProxyRoute{}})});
  EXPECT_EQ(with_fallback.get(server_.url("/")).status, 200);

  HttpSession proxy_only({true, std::nullopt,
                          std::make_shared<FixedRoutes>(std::vector<ProxyRoute>{ProxyRoute{dead_proxy, ""}})});
  EXPECT_THROW(proxy_only.get(server_.url("/")), HttpConnectionError);
}

TEST_F(HttpSessionTest, ClosedSessionAndUnknownMethodAreUsageErrors) {
  HttpSession session({});
  HttpRequest odd;
  odd.method = "BREW";
  odd.url = server_.url("/");
  EXPECT_THROW(session.request(odd), UsageError);
  session.close();
  EXPECT_THROW(session.get(server_.url("/")), UsageError);
}

TEST(EnvironmentProxyRoute, FollowsTheUsualVariables) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    ProxyRoute expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "http://s.test/", {}},
      {"http_proxy", {{"http_proxy", "http://p:1"}}, "http://s.test/", {"http://p:1", ""}},
      {"upper case", {{"HTTP_PROXY", "http://P:2"}}, "http://s.test/", {"http://P:2", ""}},
      {"lower case wins", {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:2"}}, "http://s.test/",
       {"http://p:1", ""}},
      {"scheme picks the variable", {{"http_proxy", "http://p:1"}, {"https_proxy", "http://q:3"}},
       "HTTPS://s.test/", {"http://q:3", ""}},
      {"all_proxy as fallback", {{"all_proxy", "socks5://r:4"}}, "https://s.test/", {"socks5://r:4", ""}},
      {"own scheme over all_proxy", {{"ALL_PROXY", "socks5://r:4"}, {"HTTPS_PROXY", "http://q:3"}},
       "https://s.test/", {"http://q:3", ""}},
      {"empty is unset", {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:2"}}, "http://s.test/", {"http://P:2", ""}},
      {"no_proxy carried", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "127.0.0.1,.corp"}}, "http://s.test/",
       {"http://p:1", "127.0.0.1,.corp"}},
      {"no_proxy alone is direct", {{"no_proxy", "*"}}, "http://s.test/", {}},
  };
  for (const Case& c : cases) {
    const EnvironmentLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(environment_proxy_route(c.url, env), c.expected) << c.name;
  }
}

TEST(UrlParts, SchemeHostAndParameters) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://Server.Example.com:8443/api/", "https", "server.example.com"},
      {"HTTPS://a.test", "https", "a.test"},
      {"http://user:pw@b.test/x", "http", "b.test"},
      {"http://[::1]:80/", "http", "::1"},
      {"no scheme here", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
  EXPECT_EQ(url_with_params("http://a/p", {}), "http://a/p");
}

TEST(UrlForLog, LeavesOutCredentialsQueryAndFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example.test/updates/agent_6.2.1.msi?Expires=1&Signature=c2ln&Key-Pair-Id=K",
       "https://cdn.example.test/updates/agent_6.2.1.msi"},
      {"http://user:pw@b.test:8080/x#frag", "http://b.test:8080/x"},
      {"https://inv.test:443/api/task-execution/?agent__uuid=u&status=0", "https://inv.test:443/api/task-execution/"},
      {"https://inv.test", "https://inv.test/"},
      {"not a url?token=abc", "not a url"},
      {"weird://user@host/p?q", "weird://host/p"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_log(url), shown) << url;
}

TEST(UrlOrigin, KeepsOnlySchemeHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://inv.example.com/api/inventory/?invid=0f1e&challenge=x#frag", "https://inv.example.com/"},
      {"http://user:pw@b.test:8080/x/y", "http://b.test:8080/"},
      {"https://inv.test", "https://inv.test/"},
      {"http://[::1]:8080/p?q=1", "http://[::1]:8080/"},
      {"not a url/path?token=abc", "not a url"},
      {"weird://user@host/p?q", "weird://host/"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_origin(url), shown) << url;
}

TEST(UrlParts, Parameters) {
  EXPECT_EQ(url_with_params("http://a/p", {}), "http://a/p");
  EXPECT_EQ(url_with_params("http://a/p?x=1#f", {{"y", "2 3"}}), "http://a/p?x=1&y=2%203#f");
  EXPECT_EQ(url_with_params("http://a/p", {{"k", "ä/="}}), "http://a/p?k=%C3%A4%2F%3D");
}

}  // namespace
}  // namespace holdra
