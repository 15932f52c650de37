#include "core/keys/key_store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/digest.h"
#include "core/base/host_files.h"
#include "core/base/json_file.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/keys/key_text.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {


std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// A text field of a response; CryptoError when it is absent or not a text.
std::string text_field(const json& response, std::string_view name) {
  auto it = response.find(std::string(name));
  if (it == response.end() || !it->is_string())
    throw CryptoError(fmt::format("the response has no text field \"{}\"", name));
  return it->get<std::string>();
}

// A field that may be absent: empty then.
std::string optional_text_field(const json& response, std::string_view name) {
  auto it = response.find(std::string(name));
  if (it == response.end() || it->is_null()) return {};
  if (!it->is_string()) throw CryptoError(fmt::format("the field \"{}\" is not a text", name));
  return it->get<std::string>();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

FernetKey DerivedKeyCache::get(std::string_view password, std::string_view salt) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e.password == password && e.salt == salt) return e.key;
  }
  FernetKey key = holdra::derive_fernet_key(password, salt);
  std::lock_guard lock(mutex_);
  ++derivations_;
  for (const auto& e : entries_)
    if (e.password == password && e.salt == salt) return e.key;  // derived meanwhile by another thread
  if (capacity_ == 0) return key;
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(Entry{std::string(password), std::string(salt), key});
  return key;
}

std::size_t DerivedKeyCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t DerivedKeyCache::derivations() const {
  std::lock_guard lock(mutex_);
  return derivations_;
}

void DerivedKeyCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

KeyStore::KeyStore(fs::path app_path, const Clock& clock, KeySettings settings)
    : app_path_(std::move(app_path)),
      clock_(clock),
      settings_(std::move(settings)),
      log_(get_logger(AGENT_LOG_NAME)) {}

FernetKey KeyStore::derive_fernet_key(std::string_view input_key) const {
  return holdra::derive_fernet_key(input_key, settings_.salt_agent_token);
}

// --- Symmetric tokens ---------------------------------------------------------

std::string KeyStore::generate_token_with_key(std::string_view message,
                                              const std::optional<std::string>& secret_key) {
  std::optional<std::string> key = secret_key;
  if (!key) key = get_secret_key();
  if (!key) throw NoSecretKeyError();
  return fernet_encrypt(derive_fernet_key(*key), message, clock_);
}

std::string KeyStore::decrypt_token_with_key(std::string_view secret_key, std::string_view token) const {
  return fernet_decrypt(derive_fernet_key(secret_key), token);
}

std::string KeyStore::decrypt_with_own_key(std::string_view encrypted) {
  auto key = get_secret_key();
  if (!key) throw NoSecretKeyError();
  return decrypt_token_with_key(*key, encrypted);
}

std::string KeyStore::get_hash_from_content(std::string_view content, bool encrypt_hash) {
  std::string hex = sha256_hex(content);
  if (!encrypt_hash) return hex;
  return generate_token_with_key(hex);
}

// --- Maker key ----------------------------------------------------------------

std::string KeyStore::choose_tavrin_public() {
  const fs::path path = debug_public_path();
  if (settings_.tavrin_publics.empty()) throw CryptoError("this build has no maker public key");
  const std::string& maker = settings_.tavrin_publics.front();

  // The debug key decides whom the agent trusts: only its own user or root may
  // have put it there.
  const TrustedFileRead read = read_trusted_file(path);
  switch (read.outcome) {
    case TrustedFileRead::Outcome::Missing:
      return maker;
    case TrustedFileRead::Outcome::Failed:
      log_->warning("Cannot read the debug key {}: {}; using the built-in maker key", path.string(), read.reason);
      return maker;
    case TrustedFileRead::Outcome::Refused:
      log_->warning("Ignoring the debug key {}: {}; using the built-in maker key", path.string(), read.reason);
      return maker;
    case TrustedFileRead::Outcome::Read:
      break;
  }
  log_->info("Reading debug key");
  log_->warning("Using the debug key {} in place of the built-in maker key", path.string());
  return read.content;
}

std::string KeyStore::tavrin_wrap(std::string_view message, const std::string& secret_key) {
  const std::string token = fernet_encrypt(derive_fernet_key(secret_key), message, clock_);
  return encrypt_with_public(token, choose_tavrin_public());
}

std::string KeyStore::encrypt_with_tavrin_public_and_secret(std::string_view message) {
  auto secret = get_secret_key();
  if (!secret) throw NoSecretKeyError();
  return tavrin_wrap(message, *secret);
}

// --- Stored keys --------------------------------------------------------------

std::optional<std::string> KeyStore::file_password(bool with_invid) const {
  if (with_invid)
    if (auto invid = non_empty(get_agent_id(app_path_))) return invid;
  return settings_.default_agent_file_key;
}

std::optional<std::string> KeyStore::try_decrypt(const std::string& token, std::string_view password) {
  try {
    return fernet_decrypt(cache_.get(password, settings_.salt_agent_token), token);
  } catch (const InvalidToken&) {
    return std::nullopt;
  }
}

std::optional<std::string> KeyStore::read_written_key(const fs::path& path,
                                                      const std::optional<std::string>& agent_file_key, bool use_id) {
  std::optional<std::string> password = non_empty(agent_file_key);
  if (!password && use_id) password = non_empty(get_agent_id(app_path_));

  std::optional<std::string> token;
  try {
    token = read_file_if_exists(path);
  } catch (const FileError& e) {
    log_->log(LogLevel::WARNING, "Could not read " + path.string(), e);
  }
  if (!token) {
    log_->info("We don't have key in {}", path.string());
    return std::nullopt;
  }

  std::vector<std::string_view> candidates;
  if (password) candidates.push_back(*password);
  if (!password || *password != settings_.default_agent_file_key) candidates.push_back(settings_.default_agent_file_key);
  for (auto candidate : candidates) {
    if (auto key = try_decrypt(*token, candidate)) {
      log_->info("We got the key");
      return key;
    }
    log_->warning("Could not decrypt secret key");
  }
  log_->info("We didn't get the key");
  return std::nullopt;
}

std::optional<std::string> KeyStore::get_secret_key(const std::optional<std::string>& agent_file_key, bool use_id) {
  return read_written_key(secret_key_path(), agent_file_key, use_id);
}

std::optional<std::string> KeyStore::get_server_public_key(const std::optional<std::string>& agent_file_key,
                                                           bool use_id) {
  return read_written_key(server_public_path(), agent_file_key, use_id);
}

void KeyStore::write_key_file(const fs::path& path, std::string_view key, std::string_view password) {
  const std::string token = fernet_encrypt(cache_.get(password, settings_.salt_agent_token), key, clock_);
  create_private_directory(path.parent_path());
  write_file_atomically(path, token, PRIVATE_FILE_MODE);
}

bool KeyStore::write_encrypted_key_to_file(std::string_view key, const fs::path& path, std::string_view file_key) {
  log_->info("Writing to {}", path.string());
  std::error_code ec;
  if (fs::exists(path, ec)) {
    log_->info("Path with key exists. Checking if we can read it");
    bool default_readable = false;
    try {
      if (auto token = read_file_if_exists(path)) default_readable = try_decrypt(*token, settings_.default_agent_file_key).has_value();
    } catch (const FileError&) {
    }
    if (!default_readable && get_secret_key()) {
      log_->info("Key can be read and it's not default. We won't save it again");
      return false;
    }
  }
  write_key_file(path, key, file_key);
  log_->info("Key has been written");
  return true;
}

bool KeyStore::set_secret_key(std::string_view secret_key, bool encoded, bool with_invid) {
  if (secret_key.empty()) {
    log_->info("Trying to save secret key without having secret key");
    return false;
  }
  const std::string text = encoded ? base64_decode(secret_key) : std::string(secret_key);
  if (!write_encrypted_key_to_file(text, secret_key_path(), *file_password(with_invid))) return false;
  if (get_value_from_data_file(app_path_, INSTALLED_WITH_SECRET_KEY).is_null())
    set_value_from_data_file(app_path_, INSTALLED_WITH_SECRET_KEY, !with_invid, true);
  return true;
}

void KeyStore::set_server_public_key(std::string_view public_key, bool encoded, bool with_invid) {
  if (public_key.empty()) {
    log_->info("set public called with no public");
    return;
  }
  const std::string pem = encoded ? base64_decode(public_key) : std::string(public_key);
  if (!is_ascii(pem)) throw CryptoError("the server public key is not ASCII text");
  write_encrypted_key_to_file(pem, server_public_path(), *file_password(with_invid));
}

bool KeyStore::update_invid_secret_key_file(const std::optional<std::string>& old_invid,
                                            const std::optional<std::string>& new_invid) {
  const auto old_id = non_empty(old_invid);
  const auto new_id = non_empty(new_invid);
  if (!old_id || old_id == new_id) return false;
  const std::string new_password = new_id.value_or(settings_.default_agent_file_key);
  bool rekeyed = false;
  for (const auto& path : {secret_key_path(), server_public_path()}) {
    std::optional<std::string> token;
    try {
      token = read_file_if_exists(path);
    } catch (const FileError& e) {
      log_->log(LogLevel::WARNING, "Could not read " + path.string(), e);
    }
    if (!token) continue;
    auto key = try_decrypt(*token, *old_id);
    if (!key) continue;
    write_key_file(path, *key, new_password);
    log_->info("Re-encrypted {} for the new agent identifier", path.string());
    rekeyed = true;
  }
  return rekeyed;
}

bool KeyStore::verify_secret_key(std::string_view secret_key) {
  auto stored = get_secret_key();
  return stored && constant_time_equal(*stored, secret_key);
}

// --- Request tokens -----------------------------------------------------------

RequestToken KeyStore::generate_token_from_keys(std::string_view message) {
  if (auto pub = get_server_public_key())
    return {encrypt_with_public(message, *pub), std::string(TOKEN_TYPE_PUBLIC)};
  if (auto secret = get_secret_key()) return {tavrin_wrap(message, *secret), std::string(TOKEN_TYPE_TAVRIN)};
  log_->warning("We have no secret or public");
  return {};
}

// --- Key delivery -------------------------------------------------------------

void KeyStore::check_signature(const json& response, std::string_view field, std::string_view public_key_pem) const {
  const std::string signature = base64_decode(text_field(response, field));
  validate_with_public_key_str(public_key_pem, canonical_text(response), signature);
}

void KeyStore::check_identifier(const json& response) const {
  const auto invid = non_empty(get_agent_id(app_path_));
  if (!invid) return;
  auto it = response.find("uuid");
  if (it != response.end() && it->is_string() && it->get_ref<const std::string&>() == *invid) return;
  const std::string sent = it == response.end() || it->is_null() ? "None"
                           : it->is_string()                     ? it->get<std::string>()
                                                                 : it->dump();
  throw DifferentUuidException(fmt::format("uuid sent {} different from our uuid: {}", sent, *invid));
}

void KeyStore::check_expiry(const json& response) const {
  const std::string expired_at = text_field(response, "expired_at");
  const auto expiry = format_str_to_datetime(expired_at);
  const auto now = clock_.now();
  if (expiry < now)
    throw ExpiredTokenException(fmt::format("Token is expired! Expiration date is {} and now is {}", expired_at,
                                            get_fmt_datetime(now)));
}

bool KeyStore::validate_tavrin_message_and_update_keys(const json& response, bool on_premise_agent) {
  if (!response.is_object()) throw CryptoError("the key-delivery response is not a JSON object");
  std::optional<std::string> secret = get_secret_key();
  std::optional<std::string> public_key = get_server_public_key();

  // An on-premise agent takes the keys it lacks from the response itself. They
  // are held back until the checks below have passed with them in place.
  std::string pending_secret;  // base64, as received
  std::string pending_public;
  if (on_premise_agent) {
    log_->warning(
        "This agent is set as an on premise agent. We can't check for tavrin public, so we will accept any public "
        "sent by server if we have no public");
    if (!secret) {
      pending_secret = optional_text_field(response, "re_sync");
      if (!pending_secret.empty()) secret = base64_decode(pending_secret);
    }
    if (!public_key) {
      pending_public = optional_text_field(response, "public_key");
      if (!pending_public.empty()) public_key = base64_decode(pending_public);
    }
  }

  if (!secret && !on_premise_agent) {
    log_->info("We have no secret key. We will validate with tavrin public the message and accept that secret");
    check_signature(response, CHALLENGE_RESPONSE_TAVRIN, choose_tavrin_public());
    check_identifier(response);
    check_expiry(response);
    const std::string re_sync = optional_text_field(response, "re_sync");
    if (re_sync.empty())
      log_->warning("There is no secret to add!");
    else
      set_secret_key(re_sync, true);
  } else if (!public_key) {
    log_->info("We have no public key. We will validate with tavrin data the message and accept that public");
    check_signature(response, CHALLENGE_RESPONSE_TAVRIN, choose_tavrin_public());
    const std::string sent_secret = base64_decode(optional_text_field(response, "re_sync"));
    if (!secret || !constant_time_equal(sent_secret, *secret)) throw DifferentSecretException();
    check_identifier(response);
    check_expiry(response);
    if (!pending_secret.empty()) {
      log_->info("Saving secret");
      set_secret_key(pending_secret, true);
    }
    set_server_public_key(optional_text_field(response, "public_key"), true);
  } else {
    log_->info("Validating with public");
    check_signature(response, CHALLENGE_RESPONSE_PUBLIC, *public_key);
    check_identifier(response);
    check_expiry(response);
    if (!pending_secret.empty()) {
      log_->info("Saving secret");
      set_secret_key(pending_secret, true);
    }
    if (!pending_public.empty()) {
      log_->info("Saving public");
      set_server_public_key(pending_public, true);
    }
  }
  log_->info("Tavrin public is validated");
  return true;
}

}  // namespace holdra
