// The installer's key options, run as the built agent in a scratch installation
// directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "core/base/json_file.h"
#include "core/keys/key_store.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/test_rsa.h"

namespace holdra {
namespace {

using testing::TempDir;

class KeyOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(testing::binary_dir() / "agent" / "agent", dir / "agent");
    dir.write("VERSION", "1.2.3\n");
    dir.write("etc/invid.conf", R"({"invid": "8a5e0c2e-0000-4000-8000-000000000001"})");
  }

  // Exit status; the process runs with umask 000, so only the agent decides the modes.
  int run(const std::string& args) {
    const std::string cmd = "cd '" + dir.path().string() + "' && umask 000 && ./agent " + args + " >stdout 2>stderr";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  unsigned mode(std::string_view rel) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / rel).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TempDir dir;
};

TEST_F(KeyOptions, SecretKeyIsStoredPrivatelyUnderTheDefaultPassword) {
  ASSERT_EQ(run("--secret-key 'K-1234 secret'"), 0) << dir.read("stderr");
  EXPECT_EQ(mode("etc/secret_key"), 0600u);
  ManualClock clock;
  KeyStore keys(dir.path(), clock);
  EXPECT_EQ(keys.get_secret_key(std::nullopt, false), "K-1234 secret");  // default password alone
  EXPECT_EQ(keys.get_secret_key(), "K-1234 secret");
  EXPECT_EQ(get_value_from_data_file(dir.path(), INSTALLED_WITH_SECRET_KEY), json(true));
  EXPECT_TRUE(keys.verify_secret_key("K-1234 secret"));
}

TEST_F(KeyOptions, ServerPublicKeyArrivesOnOneEscapedLine) {
  const auto& server = testing::server_test_key();
  const std::string pem = server.public_pem();
  std::string one_line;
  for (char c : pem) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
  ASSERT_EQ(one_line.find('\n'), std::string::npos);

  ASSERT_EQ(run("--server-public-key '" + one_line + "'"), 0) << dir.read("stderr");
  EXPECT_EQ(mode("etc/server_public_key"), 0600u);
  ManualClock clock;
  KeyStore keys(dir.path(), clock);
  const auto stored = keys.get_server_public_key(std::nullopt, false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, pem);
  EXPECT_NO_THROW(validate_with_public_key_str(*stored, "challenge", server.sign("challenge")));
  EXPECT_FALSE(dir.exists("etc/data.json"));  // only the secret key marks the installation

  EXPECT_EQ(run("--server-public-key 'caf\\u00e9'"), 1);
  EXPECT_NE(dir.read("stderr").find("agent: the server public key is not ASCII text"), std::string::npos);
}

}  // namespace
}  // namespace holdra
