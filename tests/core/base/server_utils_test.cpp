#include "core/base/server_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "core/base/http_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::HttpFixtureServer;
using testing::LogCapture;
using testing::TempDir;

TEST(DefaultHeaders, ExtraMapIsLaidOver) {
  struct Case {
    json extra;
    json expected;
  };
  const json base = {{"Content-Type", "application/json"}, {"Ostrel-Client", "agent"}};
  const Case cases[] = {
      {nullptr, base},
      {json::array({"x"}), base},
      {"text", base},
      {{{"Authorization", "Bearer t"}},
       {{"Content-Type", "application/json"}, {"Ostrel-Client", "agent"}, {"Authorization", "Bearer t"}}},
      {{{"Content-Type", "multipart/form-data"}},
       {{"Content-Type", "multipart/form-data"}, {"Ostrel-Client", "agent"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_default_headers(c.extra), c.expected) << c.extra.dump();
}

TEST(ValidationUrl, PathReplacedSchemeHostAndPortKept) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://srv.example.com", "https://srv.example.com/api/validate-server/"},
      {"https://srv.example.com:8443/some/path/?q=1#frag", "https://srv.example.com:8443/api/validate-server/"},
      {"http://10.0.0.5:80/api/", "http://10.0.0.5:80/api/validate-server/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/api/validate-server/"},
      {"http://[2001:db8::7]", "http://[2001:db8::7]/api/validate-server/"},
      {"HTTPS://Srv.Example.com:8443/x", "https://Srv.Example.com:8443/api/validate-server/"},
      {"http://srv.example.com:99999/", std::nullopt},
      {"srv.example.com", std::nullopt},
      {"ftp://srv.example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_url(c.url), c.expected) << c.url;
}

TEST(ProxyIdsOfMatchingUrls, SplitAtFirstUnderscoreInKeyOrder) {
  struct Case {
    std::string url;
    json keys;
    std::vector<std::string> expected;
  };
  const json info = {{"3_https://a.example", json::object()},
                     {"7_https://b.example", json::object()},
                     {"9_https://a.example", json::object()},
                     {"12_https://my_host.example:8443", json::object()},
                     {"nounderscore", json::object()}};
  const Case cases[] = {
      {"https://a.example", info, {"3", "9"}},
      {"https://b.example", info, {"7"}},
      {"https://my_host.example:8443", info, {"12"}},
      {"host.example:8443", info, {}},
      {"https://c.example", info, {}},
      {"https://a.example", json::array({1, "4_https://a.example", nullptr, "x_https://a.example"}), {"4", "x"}},
      {"https://a.example", nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_proxy_ids_of_matching_urls(c.url, c.keys), c.expected) << c.url;
}

TEST(ValidateMainUrl, ChoosesProxyAndMainUrl) {
  struct Case {
    std::string name;
    json urls_full_info;
    json last_proxy_id;
    std::string last_main_url;
    json expected_proxy_id;
    std::optional<std::string> expected_main_url;
  };
  const json deprecated = {{"deprecated", true}};
  const json live = {{"deprecated", false}};
  const Case cases[] = {
      {"current kept though another url of the proxy comes first",
       {{"3_https://first.example", live}, {"3_https://current.example", live}},
       3, "https://current.example", 3, "https://current.example"},
      {"current without deprecated flag is kept",
       {{"3_https://first.example", json::object()}, {"3_https://current.example", json::object()}},
       3, "https://current.example", 3, "https://current.example"},
      {"deprecated current gives the first live url of the same proxy",
       {{"5_https://other-proxy.example", live},
        {"3_https://current.example", deprecated},
        {"3_https://old.example", deprecated},
        {"3_https://next.example", live},
        {"3_https://later.example", live}},
       3, "https://current.example", 3, "https://next.example"},
      {"current unknown gives the first live url of the proxy",
       {{"3_https://next.example", live}}, 3, "https://gone.example", 3, "https://next.example"},
      {"proxy id given as text is compared as text",
       {{"3_https://current.example", live}}, "3", "https://current.example", "3", "https://current.example"},
      {"no proxy id: found from the keys, as an integer",
       {{"8_https://x.example", live}, {"7_https://current.example", live}},
       nullptr, "https://current.example", 7, "https://current.example"},
      {"empty text proxy id counts as none",
       {{"7_https://current.example", live}}, "", "https://current.example", 7, "https://current.example"},
      {"no proxy id and current deprecated: first live url of the found proxy",
       {{"7_https://current.example", deprecated}, {"7_https://new.example", live}},
       nullptr, "https://current.example", 7, "https://new.example"},
      {"url with underscores is split at the first underscore",
       {{"4_https://my_host_name.example:443", live}},
       nullptr, "https://my_host_name.example:443", 4, "https://my_host_name.example:443"},
      {"non-numeric proxy id from the keys stays text",
       {{"edge_https://current.example", live}}, nullptr, "https://current.example", "edge", "https://current.example"},
      {"every url of the proxy deprecated gives no main url",
       {{"3_https://current.example", deprecated}, {"4_https://x.example", live}},
       3, "https://current.example", 3, std::nullopt},
      {"unknown url and no proxy id gives nothing",
       {{"3_https://a.example", live}}, nullptr, "https://current.example", nullptr, std::nullopt},
      {"empty last main url gives nothing",
       {{"3_https://a.example", live}}, 3, "", nullptr, std::nullopt},
      {"no url information", nullptr, 3, "https://current.example", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [proxy_id, main_url] = validate_main_url(c.urls_full_info, c.last_proxy_id, c.last_main_url);
    EXPECT_EQ(proxy_id, c.expected_proxy_id) << c.name;
    EXPECT_EQ(proxy_id.type(), c.expected_proxy_id.type()) << c.name;
    EXPECT_EQ(main_url, c.expected_main_url) << c.name;
  }
}

TEST(PlainId, IntegersAndPlainIdentifiersOnly) {
  struct Case {
    json id;
    bool plain;
  };
  const Case cases[] = {
      {12, true},
      {-3, true},
      {json(std::uint64_t{18446744073709551615u}), true},
      {"12", true},
      {"abc_1", true},
      {"A-b_9", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"../x", false},
      {"../agent-uninstall", false},
      {"a/b", false},
      {"a\\b", false},
      {"%2e%2e", false},
      {"..", false},
      {"1.5", false},
      {"a b", false},
      {"a?b", false},
      {"a#b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"t\u00e2che", false},  // unicode
      {"\xff\xfe", false},   // not even UTF-8
      {1.5, false},
      {true, false},
      {nullptr, false},
      {json::array({1}), false},
      {json::object(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_plain_id(c.id), c.plain) << c.id.dump(-1, ' ', true, json::error_handler_t::replace);
}

TEST(Ipv4Address, DottedQuadOnly) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"203.0.113.7", true},  {"0.0.0.0", true},       {"255.255.255.255", true}, {"256.1.1.1", false},
      {"01.2.3.4", false},    {"1.2.3", false},        {"1.2.3.4.5", false},      {"1.2.3.4\n", false},
      {" 1.2.3.4", false},    {"::1", false},          {"", false},               {"a.b.c.d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_address(c.text), c.expected) << c.text;
}

class ServerHelpersOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<TempDir>();
    server_ = std::make_unique<HttpFixtureServer>(scratch_->path() / "certs");
  }
  static void TearDownTestSuite() {
    server_.reset();
    scratch_.reset();
  }
  static std::string base(const std::string& listener, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port(listener));
  }
  // A loopback port on which nothing listens.
  static int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  static inline std::unique_ptr<TempDir> scratch_;
  static inline std::unique_ptr<HttpFixtureServer> server_;
};

TEST_F(ServerHelpersOverHttp, ValidateInstanceWithHead) {
  struct Case {
    std::string name;
    std::string url;
    bool verify;
    std::string ca_bundle;
    std::chrono::milliseconds timeout;
    bool expected;
    std::string expected_warning;  // empty: no warning expected
  };
  const auto ca = server_->ca_bundle().string();
  const auto wrong_ca = server_->wrong_ca_bundle().string();
  const auto refused = "http://127.0.0.1:" + std::to_string(closed_port());
  const Case cases[] = {
      {"200", base("ok"), true, "", 5s, true, ""},
      {"path and query of the url replaced", base("ok") + "/other/path?x=1", true, "", 5s, true, ""},
      {"404", base("notfound"), true, "", 5s, false, ""},
      {"not http", base("garbage"), true, "", 5s, false,
       "Cannot validate instance (" + base("garbage") + "/api/validate-server/) with HEAD method because "},
      {"too slow", base("slow"), true, "", 300ms, false,
       "Cannot validate instance (" + base("slow") + "/api/validate-server/) with HEAD method because "},
      {"connection refused", refused, true, "", 5s, false,
       "Cannot validate instance (" + refused + "/api/validate-server/) with HEAD method because "},
      {"https with the right ca", base("tls", "https"), true, ca, 5s, true, ""},
      {"https with another ca", base("tls", "https"), true, wrong_ca, 5s, false, "Cannot validate instance ("},
      {"https with the system store", base("tls", "https"), true, "", 5s, false, "Cannot validate instance ("},
      {"https unverified", base("tls", "https"), false, wrong_ca, 5s, true, ""},
      {"https, certificate for another host", base("tls_wronghost", "https"), true, ca, 5s, false,
       "Cannot validate instance ("},
      {"https unverified, certificate for another host", base("tls_wronghost", "https"), false, "", 5s, true, ""},
      {"https to plain http", base("ok", "https"), false, "", 5s, false, "Cannot validate instance ("},
      {"not a url", "nowhere", true, "", 5s, false, "Cannot validate instance (nowhere) with HEAD method because "},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(validate_instance_with_head(c.url, c.verify, c.ca_bundle, c.timeout), c.expected) << c.name;
    if (c.expected_warning.empty())
      EXPECT_EQ(logs.text().find("WARNING"), std::string::npos) << c.name << "\n" << logs.text();
    else
      EXPECT_NE(logs.text().find(c.expected_warning), std::string::npos) << c.name << "\n" << logs.text();
  }
}

TEST_F(ServerHelpersOverHttp, ValidateInstanceOverIpv6Loopback) {
  if (!server_->has("ipv6")) GTEST_SKIP() << "no IPv6 loopback on this host";
  auto url = "http://[::1]:" + std::to_string(server_->port("ipv6"));
  EXPECT_TRUE(validate_instance_with_head(url, true));
  EXPECT_TRUE(validate_instance_with_head(url + "/deep/path", true));
}

TEST_F(ServerHelpersOverHttp, FetchPublicIp) {
  const std::string not_found_message =
      "We could not find the public ip, but it is not a problem. We will continue with the rest of the inventory";
  struct Case {
    std::string name;
    std::string endpoint;
    std::chrono::milliseconds timeout;
    json expected;
    bool expect_message;
  };
  const Case cases[] = {
      {"address", base("ok") + "/?body=203.0.113.7", 30s, "203.0.113.7", false},
      {"address and line end", base("ok") + "/?body=198.51.100.23%0A", 30s, "198.51.100.23", false},
      {"address and crlf", base("ok") + "/?body=198.51.100.23%0D%0A", 30s, "198.51.100.23", false},
      {"part above 255", base("ok") + "/?body=256.1.1.1", 30s, nullptr, false},
      {"not an address", base("ok") + "/?body=hello", 30s, nullptr, false},
      {"empty body", base("ok") + "/?body=", 30s, nullptr, false},
      {"answer past its cap", base("ok") + "/?body=" + std::string(2000, '7'), 30s, nullptr, true},
      {"status 500", base("ok") + "/?status=500&body=203.0.113.7", 30s, nullptr, false},
      {"404", base("notfound") + "/", 30s, nullptr, false},
      {"not http", base("garbage") + "/", 30s, nullptr, true},
      {"too slow", base("slow") + "/", 300ms, nullptr, true},
      {"https with the system store", base("tls", "https") + "/", 30s, nullptr, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(fetch_public_ip(c.endpoint, c.timeout), c.expected) << c.name;
    EXPECT_EQ(logs.text().find(not_found_message) != std::string::npos, c.expect_message) << c.name;
  }
  EXPECT_EQ(fetch_public_ip(base("tls", "https") + "/", 30s, server_->ca_bundle().string()), "203.0.113.7");
}

TEST_F(ServerHelpersOverHttp, GetPublicIpIsGuarded) {
  EXPECT_EQ(get_public_ip(base("ok") + "/?body=203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(get_public_ip(base("ok") + "/?body=nonsense"), nullptr);
  EXPECT_EQ(get_public_ip(base("garbage") + "/"), nullptr);
}

}  // namespace
}  // namespace holdra
