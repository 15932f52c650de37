#include "core/server/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/server/http_session_manager.h"
#include "support/build_paths.h"
#include "test_servers.h"

namespace holdra {
namespace {

using holdra::testing::LogCapture;
using holdra::testing::NoProxyEnvironment;
using holdra::testing::TempDir;
using holdra::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string marker() { return std::string(PEM_MARKER_LINE); }

std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(size));
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

json windows_fixture() {
  std::ifstream in(testing::source_dir() / "tests/core/server/windows_store_entries.json");
  return json::parse(in);
}

// Store entries recorded from the Windows certificate-store API.
class RecordedWindowsStore final : public WindowsCertStore {
 public:
  explicit RecordedWindowsStore(const json& stores) {
    for (const auto& [name, entries] : stores.items()) {
      for (const auto& entry : entries) {
        WindowsStoreEntry e{decode_base64(entry["der"]), entry["encoding_type"], std::nullopt};
        if (entry["trust"].is_array()) e.trust = entry["trust"].get<std::vector<std::string>>();
        stores_[name].push_back(std::move(e));
      }
    }
  }
  std::vector<WindowsStoreEntry> entries(std::string_view name) override {
    asked.emplace_back(name);
    return stores_[std::string(name)];
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::vector<WindowsStoreEntry>> stores_;
};

TEST(TrustStore, BuildsTheBundleFromTheFirstSystemBundleOrTheClientsOwn) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;  // of the candidates a, b, c
    std::string client_bundle;
    std::string expected_base;
  };
  const std::vector<Case> cases = {
      {"none of the listed files", {}, "CLIENT BUNDLE\n", "CLIENT BUNDLE\n"},
      {"only a later one", {"c"}, "CLIENT BUNDLE\n", "SYSTEM c\n"},
      {"the first existing wins", {"b", "c"}, "CLIENT BUNDLE\n", "SYSTEM b\n"},
      {"base without a final line feed", {}, "NO LINE FEED", "NO LINE FEED\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& name : c.existing) dir.write("system/" + name + ".pem", "SYSTEM " + name + "\n");
    dir.write("client.pem", c.client_bundle);
    TrustSources sources{{dir / "system/a.pem", dir / "system/b.pem", dir / "system/c.pem"},
                         [&] { return dir / "client.pem"; },
                         [](Logger&) { return std::vector<std::string>{"PEM ONE\n", "PEM TWO\n"}; }};
    TrustStore store(dir / "install/var/cacert.pem", sources);
    EXPECT_EQ(store.bundle(), std::nullopt);
    store.set_local_certs();
    EXPECT_EQ(dir.read("install/var/cacert.pem"), c.expected_base + marker() + "PEM ONE\nPEM TWO\n") << c.name;
    EXPECT_EQ(store.bundle(), dir / "install/var/cacert.pem") << c.name;
  }
}

TEST(TrustStore, RunningTwiceLeavesOneMarker) {
  TempDir dir;
  dir.write("client.pem", "CLIENT\n");
  TrustStore store(dir / "var/cacert.pem", TrustSources{{}, [&] { return dir / "client.pem"; }, [](Logger&) {
                                                          return std::vector<std::string>{"PEM\n"};
                                                        }});
  store.set_local_certs();
  store.set_local_certs();
  EXPECT_EQ(dir.read("var/cacert.pem"), "CLIENT\n" + marker() + "PEM\n");
}

TEST(TrustStore, SystemCertificatesThatFailCostOnlyThemselves) {
  TempDir dir;
  dir.write("client.pem", "CLIENT\n");
  LogCapture log("trust_store");
  TrustStore store(dir / "var/cacert.pem", TrustSources{{}, [&] { return dir / "client.pem"; },
                                                        [](Logger&) -> std::vector<std::string> {
                                                          throw HoldraError("store unreadable");
                                                        }});
  store.set_local_certs();
  EXPECT_EQ(dir.read("var/cacert.pem"), "CLIENT\n");
  EXPECT_EQ(store.bundle(), dir / "var/cacert.pem");
  EXPECT_EQ(log.count("ERROR - Couldn't write some certs for these file. We may continue without some certs"), 1u);
}

TEST(TrustStore, MissingBaseBundleOrUnwritableFolderFails) {
  TempDir dir;
  dir.write("client.pem", "CLIENT\n");
  dir.write("file", "a file where a folder should be");
  const auto no_extra = [](Logger&) { return std::vector<std::string>{}; };
  TrustStore no_base(dir / "var/cacert.pem", TrustSources{{dir / "none.pem"}, [&] { return dir / "missing.pem"; },
                                                          no_extra});
  EXPECT_THROW(no_base.set_local_certs(), FileError);
  EXPECT_EQ(no_base.bundle(), std::nullopt);
  TrustStore blocked(dir / "file/var/cacert.pem", TrustSources{{}, [&] { return dir / "client.pem"; }, no_extra});
  EXPECT_THROW(blocked.set_local_certs(), FileError);
}

TEST(TrustStore, LinuxSourcesAreTheUsualPathsLibcurlsBundleAndTheDefaultContext) {
  const TrustSources sources = linux_trust_sources();
  EXPECT_EQ(sources.system_bundles, linux_pem_paths());
  EXPECT_EQ(sources.system_bundles.size(), LINUX_PEM_PATHS.size());
  EXPECT_TRUE(std::filesystem::exists(client_ca_bundle_pem()));

  const auto certs = get_all_certs();
  ASSERT_FALSE(certs.empty());  // the machine has the ca-certificates bundle
  for (const std::string& pem : certs) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    ASSERT_TRUE(cert) << pem;
    EXPECT_NE(X509_check_ca(cert.get()), 0);
  }
}

TEST(WindowsCertificates, RecordedStoreEntriesBecomeCommentedPemText) {
  const json fixture = windows_fixture();
  RecordedWindowsStore store(fixture["stores"]);
  LogCapture log("windows_certs");
  const auto lines = windows_cert_lines(get_windows_certs(store), *get_logger("windows_certs"));
  EXPECT_THAT(store.asked, ElementsAre("CA", "ROOT", "MY"));
  std::string text;
  for (const auto& line : lines) text += line;
  EXPECT_EQ(text, fixture["expected"].get<std::string>());
  EXPECT_EQ(log.count("INFO - cert: " + fixture["issuers_logged"][0].get<std::string>()), 2u);
  const auto logged = log.lines();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.starts_with("ERROR - Error when getting cert extra data"); }),
            1);
}

TEST(WindowsCertificates, OnlyCertificatesTrustedForServerAuthenticationJoin) {
  const std::string der = decode_base64(windows_fixture()["stores"]["CA"][0]["der"].get<std::string>());
  struct Case {
    std::optional<std::vector<std::string>> trust;
    bool joins;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},                                               // trusted for every purpose
      {std::vector<std::string>{"1.3.6.1.5.5.7.3.1"}, true},              // server authentication
      {std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}, true},
      {std::vector<std::string>{"1.3.6.1.5.5.7.3.3"}, false},             // code signing only
      {std::vector<std::string>{"1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.2"}, false},  // e-mail and client only
      {std::vector<std::string>{}, false},                                // trusted for nothing
  };
  for (const auto& c : cases) {
    const auto lines =
        windows_cert_lines({WindowsStoreEntry{der, "x509_asn", c.trust}}, *get_logger("windows_certs"));
    EXPECT_EQ(!lines.empty(), c.joins) << (c.trust ? fmt::format("{}", fmt::join(*c.trust, ",")) : "all");
  }
}

TEST(WindowsCertificates, MergedAfterTheClientBundle) {
  const json fixture = windows_fixture();
  TempDir dir;
  dir.write("client.pem", "CLIENT\n");
  TrustSources sources = windows_trust_sources(std::make_shared<RecordedWindowsStore>(fixture["stores"]));
  sources.client_bundle = [&] { return dir / "client.pem"; };
  EXPECT_TRUE(sources.system_bundles.empty());
  TrustStore store(dir / "var/cacert.pem", sources);
  store.set_local_certs();
  EXPECT_EQ(dir.read("var/cacert.pem"), "CLIENT\n" + marker() + fixture["expected"].get<std::string>());
}

// TLS on loopback with a CA made for the test.
class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : server_(TestServer::Options{true, std::nullopt, true}) {}

  // A trust store whose system part holds the test CA (as a company root
  // installed on the machine would be), or not.
  std::shared_ptr<TrustStore> trust_store(bool with_test_ca) {
    const std::string ca = TempDir::read_file(server_.ca_file());
    TrustSources sources = linux_trust_sources();
    sources.extra_certs = [ca, with_test_ca](Logger&) {
      return with_test_ca ? std::vector<std::string>{ca} : get_all_certs();
    };
    return std::make_shared<TrustStore>(dir_ / (with_test_ca ? "with" : "without") / "var/cacert.pem", sources);
  }

  NoProxyEnvironment no_proxy_;
  TestServer server_;
  TempDir dir_;
};

TEST_F(TlsTest, VerificationSucceedsOnlyWithTheCaInTheMergedBundle) {
  auto with_ca = trust_store(true);
  with_ca->set_local_certs();
  HttpSession verified({true, with_ca->bundle(), std::make_shared<DirectProxyChooser>()});
  EXPECT_EQ(verified.get(server_.url("/")).status, 200);

  auto without_ca = trust_store(false);
  without_ca->set_local_certs();
  HttpSession rejected({true, without_ca->bundle(), std::make_shared<DirectProxyChooser>()});
  EXPECT_THROW(rejected.get(server_.url("/")), HttpTlsError);

  HttpSession clients_own({true, std::nullopt, std::make_shared<DirectProxyChooser>()});
  EXPECT_THROW(clients_own.get(server_.url("/")), HttpTlsError);
}

TEST_F(TlsTest, SessionsOfEveryModeUseTheTrustStoreInstalledBeforeTheirRequests) {
  auto store = trust_store(true);
  SessionEnvironment environment;
  environment.trust_store = store;
  // Built before the trust store is installed: its probes cannot verify the server yet.
  HttpSessionManager manager({server_.url("/")}, false, "", true, 30, environment);
  EXPECT_FALSE(manager.is_reachable());

  store->set_local_certs();
  EXPECT_TRUE(manager.is_reachable());
  EXPECT_EQ(manager.get_http_session().ca_bundle(), store->bundle());
  manager.find_next_proxy_apiserver();  // system settings, now answering
  ASSERT_EQ(manager.session_mode(), DEFAULT_SESSION_MODE);
  manager.find_next_proxy_apiserver();  // no proxy
  ASSERT_EQ(manager.session_mode(), REQUESTS_NO_PROXY);
  EXPECT_EQ(manager.get_http_session().get(server_.url("/no-proxy")).status, 200);
}

TEST_F(TlsTest, WithoutVerificationConnectsAndWarns) {
  LogCapture log("http_session");
  HttpSessionManager manager({server_.url("/")}, false, "", false);
  EXPECT_EQ(log.count("WARNING - HttpSession with TLS certificate verification disabled."), 1u);
  EXPECT_EQ(manager.session_mode(), DEFAULT_SESSION_MODE);
  EXPECT_TRUE(manager.is_reachable());
  HttpSession session = manager.get_http_session();
  EXPECT_FALSE(session.verify());
  EXPECT_EQ(session.get(server_.url("/")).status, 200);
}

}  // namespace
}  // namespace holdra
