#pragma once
// A scratch installation directory with a key store whose maker key is a test
// key pair, and signed key-delivery responses.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "support/log_capture.h"
#include "core/keys/crypto.h"
#include "core/keys/key_store.h"
#include "core/keys/key_text.h"
#include "support/temp_dir.h"
#include "support/test_rsa.h"

namespace holdra::testing {

inline constexpr std::string_view TEST_DEFAULT_FILE_KEY = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view TEST_SALT = "test-salt-of-twenty-eight-by";
inline constexpr std::string_view INVID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view FUTURE = "20991231-235959";
inline constexpr std::string_view PAST = "20231114-221319";  // one second before the test clock

inline KeySettings test_settings() {
  return KeySettings{std::string(TEST_DEFAULT_FILE_KEY), std::string(TEST_SALT), {maker_test_key().public_pem()}};
}

class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() : clock(Clock::wall_time{std::chrono::seconds{1700000000}}) {}  // 20231114-221320

  KeyStore& keys() {
    if (!keys_) keys_ = std::make_unique<KeyStore>(dir.path(), clock, test_settings());
    return *keys_;
  }
  // A fresh store: nothing remembered from earlier reads.
  KeyStore& reopen() {
    keys_.reset();
    return keys();
  }

  void set_invid(std::optional<std::string_view> invid) {
    if (invid)
      dir.write("etc/invid.conf", R"({"invid": ")" + std::string(*invid) + R"(", "report_counter": 1})");
    else
      std::filesystem::remove(dir / "etc/invid.conf");
  }

  // The file decrypted with exactly this password, or nothing.
  std::optional<std::string> decrypt_file(std::string_view rel, std::string_view password) {
    if (!dir.exists(rel)) return std::nullopt;
    try {
      return fernet_decrypt(derive_fernet_key(password, TEST_SALT), dir.read(rel));
    } catch (const InvalidToken&) {
      return std::nullopt;
    }
  }

  unsigned file_mode(std::string_view rel) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / rel).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // A key-delivery response with the given fields, signed over its canonical text.
  static json signed_response(json fields, const TestRsaKey* tavrin_signer, const TestRsaKey* public_signer) {
    const std::string text = canonical_text(fields);
    if (tavrin_signer) fields[std::string(CHALLENGE_RESPONSE_TAVRIN)] = base64_encode(tavrin_signer->sign(text));
    if (public_signer) fields[std::string(CHALLENGE_RESPONSE_PUBLIC)] = base64_encode(public_signer->sign(text));
    return fields;
  }

  LogCapture logs;
  TempDir dir;
  ManualClock clock;

 private:
  std::unique_ptr<KeyStore> keys_;
};

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace holdra::testing
