#pragma once
// The agent's key material and every operation on it.
//
// Three keys decide what the agent trusts:
// - the maker public key (built in; etc/debug_public_key in its place on test
//   installations) verifies "challenge_response_tavrin" while the agent lacks a
//   key, and wraps request tokens of type "tavrin";
// - the secret key (etc/secret_key), shared with the server;
// - the server public key (etc/server_public_key), which verifies
//   "challenge_response_public" once both keys are held and encrypts request
//   tokens of type "public".
// The two key files hold one Fernet token each, under a key derived from a file
// password: the agent identifier, or the built-in default password. Readers try
// the identifier first and the default second. Key files are private to the
// agent's user (mode 0600) and replaced whole.
//
// Deriving a file key costs 100000 PBKDF2 rounds. The file passwords are not
// secrets, so each KeyStore keeps the keys derived from them (DerivedKeyCache);
// keys derived from a secret key are never kept. One KeyStore per process,
// shared by every thread: it holds no other state, and its cache guards itself.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/keys/crypto.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

// Beneath the installation directory.
inline constexpr std::string_view SECRET_KEY_PATH = "etc/secret_key";
inline constexpr std::string_view SERVER_PUBLIC_PATH = "etc/server_public_key";
inline constexpr std::string_view DEBUG_PUBLIC_PATH = "etc/debug_public_key";

// The "Token-Type" of a request token.
inline constexpr std::string_view TOKEN_TYPE_PUBLIC = "public";
inline constexpr std::string_view TOKEN_TYPE_TAVRIN = "tavrin";

// Key of etc/data.json set the first time a secret key is stored.
inline constexpr std::string_view INSTALLED_WITH_SECRET_KEY = "installed_with_secret_key";

// A key-delivery response whose "re_sync" is not our secret key.
class DifferentSecretException : public HoldraError {
 public:
  DifferentSecretException()
      : HoldraError(
            "Server has different secret from ours. That means it's an ostrel server but not the one I'm trying to "
            "report to, so I wont accept its public") {}
};

// A key-delivery response meant for another agent identifier.
class DifferentUuidException : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// A key-delivery response past its "expired_at".
class ExpiredTokenException : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// An operation needs the stored secret key and there is none.
class NoSecretKeyError : public HoldraError {
 public:
  NoSecretKeyError() : HoldraError("there is no stored secret key") {}
};

// The values a build fixes: the default file password (32 lower-case hex
// characters), the derivation salt (28 ASCII characters, shared with the
// server) and the maker public keys (PEM; the first is the one used).
struct KeySettings {
  std::string default_agent_file_key;
  std::string salt_agent_token;
  std::vector<std::string> tavrin_publics;

  // The values this agent was built with.
  static KeySettings from_build();
};

// Fernet keys derived from file passwords, by (password, salt). Derivation is
// deterministic, so an entry never goes stale; the cache holds a few entries
// (the current identifier, the default password, an old identifier) and
// forgets the oldest beyond its capacity. Thread-safe; a derivation runs
// outside the lock.
class DerivedKeyCache {
 public:
  explicit DerivedKeyCache(std::size_t capacity = 8) : capacity_(capacity) {}

  FernetKey get(std::string_view password, std::string_view salt);
  std::size_t size() const;
  std::size_t derivations() const;  // how many times get() had to derive
  void clear();

 private:
  struct Entry {
    std::string password;
    std::string salt;
    FernetKey key;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::size_t derivations_ = 0;
};

// What the API client sends as "Token" (base64 of `token`) and "Token-Type".
// Both empty when the agent holds no key.
struct RequestToken {
  std::string token;
  std::string token_type;
};

class KeyStore {
 public:
  KeyStore(std::filesystem::path app_path, const Clock& clock, KeySettings settings = KeySettings::from_build());

  const KeySettings& settings() const { return settings_; }
  DerivedKeyCache& cache() { return cache_; }
  std::filesystem::path secret_key_path() const { return app_path_ / SECRET_KEY_PATH; }
  std::filesystem::path server_public_path() const { return app_path_ / SERVER_PUBLIC_PATH; }
  std::filesystem::path debug_public_path() const { return app_path_ / DEBUG_PUBLIC_PATH; }

  // The Fernet key of a password with this build's salt (no cache).
  FernetKey derive_fernet_key(std::string_view input_key) const;

  // Symmetric tokens. Without `secret_key` the stored secret key is used
  // (NoSecretKeyError when there is none).
  std::string generate_token_with_key(std::string_view message,
                                      const std::optional<std::string>& secret_key = std::nullopt);
  // InvalidToken on a wrong key or a damaged token.
  std::string decrypt_token_with_key(std::string_view secret_key, std::string_view token) const;
  std::string decrypt_with_own_key(std::string_view encrypted);
  // Lower-case hex SHA-256 of the bytes; with encrypt_hash, the Fernet token of
  // that text under the stored secret key instead.
  std::string get_hash_from_content(std::string_view content, bool encrypt_hash = true);

  // The PEM of etc/debug_public_key when that file exists, is a regular file
  // owned by the agent's user or root and is not writable by group or others
  // (a warning is logged each time it is used, and when it is refused);
  // otherwise the built-in maker public key.
  std::string choose_tavrin_public();
  // RSA-OAEP (choose_tavrin_public) of the Fernet token of `message` under the
  // stored secret key.
  std::string encrypt_with_tavrin_public_and_secret(std::string_view message);

  // Stored keys: the decrypted file, or nothing (missing file, no password
  // that decrypts it). Candidate passwords: `agent_file_key`, or the agent
  // identifier when none is given and use_id holds; then the default password.
  std::optional<std::string> read_written_key(const std::filesystem::path& path,
                                              const std::optional<std::string>& agent_file_key = std::nullopt,
                                              bool use_id = true);
  std::optional<std::string> get_secret_key(const std::optional<std::string>& agent_file_key = std::nullopt,
                                            bool use_id = true);
  std::optional<std::string> get_server_public_key(const std::optional<std::string>& agent_file_key = std::nullopt,
                                                   bool use_id = true);

  // Stores the secret key (base64 when `encoded`) under the identifier when
  // with_invid holds and there is one, else under the default password. The
  // first stored secret sets "installed_with_secret_key" to !with_invid in
  // etc/data.json. False for an empty key or when the existing file is kept.
  bool set_secret_key(std::string_view secret_key, bool encoded = false, bool with_invid = true);
  // The same for the server public key (PEM, ASCII; base64 of it when `encoded`).
  void set_server_public_key(std::string_view public_key, bool encoded = false, bool with_invid = true);
  // Writes the Fernet token of `key` under `file_key` to `path` (mode 0600,
  // replaced whole). An existing file that does not decrypt with the default
  // password is kept (false) while the secret key can be read.
  bool write_encrypted_key_to_file(std::string_view key, const std::filesystem::path& path,
                                   std::string_view file_key);

  // Re-encrypts both key files from the old identifier's password to the new
  // one's (the default password when an identifier is absent). Call it
  // whenever the stored identifier changes (resynchronisation, clone
  // detection), before or after the new identifier is written: it needs no
  // identifier from disk. Files that do not decrypt with the old identifier's
  // password (written with the default password, or already re-keyed) are
  // left alone; nothing happens when the two identifiers are equal or there
  // was no old identifier. Returns whether a file was re-encrypted.
  bool update_invid_secret_key_file(const std::optional<std::string>& old_invid,
                                    const std::optional<std::string>& new_invid);

  // Whether `secret_key` equals the stored secret key (constant time).
  bool verify_secret_key(std::string_view secret_key);

  // "public" with the server public key; else "tavrin" with the secret key;
  // else nothing (warning "We have no secret or public").
  RequestToken generate_token_from_keys(std::string_view message);

  // Checks a key-delivery response and stores the keys it may hand over; true,
  // or throws (InvalidSignature, CryptoError, DifferentSecretException,
  // DifferentUuidException, ExpiredTokenException, DateFormatError). No key is
  // stored unless every check passed; on-premise agents included.
  bool validate_tavrin_message_and_update_keys(const json& response, bool on_premise_agent = false);

 private:
  std::optional<std::string> file_password(bool with_invid) const;
  std::optional<std::string> try_decrypt(const std::string& token, std::string_view password);
  void write_key_file(const std::filesystem::path& path, std::string_view key, std::string_view password);
  std::string tavrin_wrap(std::string_view message, const std::string& secret_key);
  void check_signature(const json& response, std::string_view field, std::string_view public_key_pem) const;
  void check_identifier(const json& response) const;
  void check_expiry(const json& response) const;

  const std::filesystem::path app_path_;
  const Clock& clock_;
  const KeySettings settings_;
  DerivedKeyCache cache_;
  std::shared_ptr<Logger> log_;
};

}  // namespace holdra
