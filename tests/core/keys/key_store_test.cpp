#include "core/keys/key_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/base/digest.h"
#include "core/base/json_file.h"
#include "core/base/time_utils.h"
#include "key_store_fixture.h"

namespace holdra {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

TEST(KeySettings, BuildValuesHaveTheirForms) {
  const auto s = KeySettings::from_build();
  ASSERT_EQ(s.default_agent_file_key.size(), 32u);
  EXPECT_EQ(s.default_agent_file_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.salt_agent_token.size(), 28u);
  ASSERT_EQ(s.tavrin_publics.size(), 1u);
  const auto& pem = s.tavrin_publics.front();
  EXPECT_EQ(pem.size(), 799u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----"));
  EXPECT_EQ(PublicKey::from_pem(pem).bits(), 4096);
}

// Which password a key file was written with, and which identifier the reader has.
TEST_F(KeyStoreTest, StoredKeysAreReadWithTheIdentifierThenTheDefaultPassword) {
  struct Case {
    std::string name;
    std::optional<std::string> writer_invid;  // identifier when writing (with_invid true)
    bool with_invid;
    std::optional<std::string> reader_invid;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"identifier, same identifier", "id-A", true, "id-A", true},
      {"identifier, identifier changed", "id-A", true, "id-B", false},
      {"identifier, identifier removed", "id-A", true, std::nullopt, false},
      {"default password, identifier later", std::nullopt, true, "id-B", true},
      {"default password asked, identifier present", "id-A", false, "id-A", true},
      {"default password asked, identifier changed", "id-A", false, "id-B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "etc");
    set_invid(c.writer_invid);
    ASSERT_TRUE(reopen().set_secret_key("the secret", false, c.with_invid));
    reopen().set_server_public_key(server_test_key().public_pem(), false, c.with_invid);
    set_invid(c.reader_invid);
    EXPECT_EQ(keys().get_secret_key().has_value(), c.readable);
    EXPECT_EQ(keys().get_server_public_key().has_value(), c.readable);
    if (c.readable) {
      EXPECT_EQ(*keys().get_secret_key(), "the secret");
      EXPECT_EQ(*keys().get_server_public_key(), server_test_key().public_pem());
    }
    if (c.writer_invid && c.with_invid) {  // the writer's identifier, given explicitly, always reads it
      EXPECT_EQ(keys().get_secret_key(*c.writer_invid), "the secret");
      EXPECT_EQ(keys().get_secret_key(std::nullopt, false), std::nullopt);  // default only
    }
  }
}

TEST_F(KeyStoreTest, ReadingLogsEachStep) {
  set_invid(INVID);
  EXPECT_EQ(keys().get_secret_key(), std::nullopt);
  EXPECT_NE(logs.text().find("We don't have key in " + (dir / "etc/secret_key").string()), std::string::npos);

  dir.write("etc/secret_key", "garbage");
  EXPECT_EQ(keys().get_secret_key(), std::nullopt);
  EXPECT_EQ(count_of(logs.text(), "WARNING - Could not decrypt secret key"), 2u);
  EXPECT_NE(logs.text().find("We didn't get the key"), std::string::npos);

  std::filesystem::remove(dir / "etc/secret_key");
  keys().set_secret_key("k");
  EXPECT_EQ(keys().get_secret_key(), "k");
  EXPECT_NE(logs.text().find("We got the key"), std::string::npos);
}

TEST_F(KeyStoreTest, KeyFilesArePrivateWhateverTheUmask) {
  set_invid(INVID);
  const ::mode_t saved = ::umask(0);
  ASSERT_TRUE(keys().set_secret_key("k", false, false));
  EXPECT_EQ(file_mode("etc/secret_key"), 0600u);
  ::chmod((dir / "etc/secret_key").c_str(), 0644);
  ASSERT_TRUE(keys().set_secret_key("k2"));
  EXPECT_EQ(file_mode("etc/secret_key"), 0600u);  // a readable file it replaces does not pass its mode on
  keys().set_server_public_key(server_test_key().public_pem());
  EXPECT_EQ(file_mode("etc/server_public_key"), 0600u);
  ::umask(saved);
  for (const auto& e : std::filesystem::directory_iterator(dir / "etc"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// An agent run by hand (umask 022) on an installation without etc/ makes the
// folder owner-only; one that exists is left as the installer made it.
TEST_F(KeyStoreTest, EtcFolderIsCreatedOwnerOnly) {
  const struct {
    const char* name;
    std::optional<::mode_t> existing;  // mode of an etc/ already there
    unsigned expected;
  } cases[] = {{"missing", std::nullopt, 0700}, {"existing", 0755, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "etc");
    if (c.existing) {
      std::filesystem::create_directory(dir / "etc");
      ASSERT_EQ(::chmod((dir / "etc").c_str(), *c.existing), 0);
    }
    const ::mode_t saved = ::umask(022);
    const bool written = reopen().set_secret_key("k", false, false);
    ::umask(saved);
    ASSERT_TRUE(written);
    EXPECT_EQ(file_mode("etc"), c.expected);
    EXPECT_EQ(file_mode("etc/secret_key"), 0600u);
    EXPECT_EQ(file_mode("etc/data.json"), 0600u);
    EXPECT_EQ(keys().get_secret_key(), "k");
  }
}

TEST_F(KeyStoreTest, ExistingKeyFilesAreKeptOrReplaced) {
  struct Case {
    std::string name;
    bool existing_default;   // the existing secret file is written with the default password
    bool secret_readable;    // the stored secret can be read with the current identifier
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"default password: replaced", true, true, true},
      {"identifier password, readable: kept", false, true, false},
      {"identifier password, unreadable: replaced", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "etc");
    set_invid("id-A");
    ASSERT_TRUE(reopen().set_secret_key("first", false, !c.existing_default));
    if (!c.secret_readable) set_invid("id-B");
    const std::string before = dir.read("etc/secret_key");
    EXPECT_EQ(reopen().set_secret_key("second"), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(keys().get_secret_key(), "second");
    } else {
      EXPECT_EQ(dir.read("etc/secret_key"), before);
      EXPECT_NE(logs.text().find("Key can be read and it's not default. We won't save it again"), std::string::npos);
    }
  }
}

TEST_F(KeyStoreTest, FirstStoredSecretMarksTheDataFile) {
  EXPECT_FALSE(keys().set_secret_key(""));
  EXPECT_FALSE(dir.exists("etc/secret_key"));
  EXPECT_NE(logs.text().find("Trying to save secret key without having secret key"), std::string::npos);

  ASSERT_TRUE(keys().set_secret_key("k", false, false));
  EXPECT_EQ(get_value_from_data_file(dir.path(), INSTALLED_WITH_SECRET_KEY), json(true));
  ASSERT_TRUE(keys().set_secret_key(base64_encode("k2"), true, true));  // default file: replaced
  EXPECT_EQ(keys().get_secret_key(), "k2");
  EXPECT_EQ(get_value_from_data_file(dir.path(), INSTALLED_WITH_SECRET_KEY), json(true));  // set once

  std::filesystem::remove_all(dir / "etc");
  ASSERT_TRUE(reopen().set_secret_key(base64_encode("k3"), true));
  EXPECT_EQ(get_value_from_data_file(dir.path(), INSTALLED_WITH_SECRET_KEY), json(false));
  EXPECT_EQ(keys().get_secret_key(), "k3");
}

TEST_F(KeyStoreTest, ServerPublicKeyInput) {
  keys().set_server_public_key("");
  EXPECT_NE(logs.text().find("set public called with no public"), std::string::npos);
  EXPECT_FALSE(dir.exists("etc/server_public_key"));
  EXPECT_THROW(keys().set_server_public_key("not base64!", true), CryptoError);
  EXPECT_THROW(keys().set_server_public_key("caf\u00e9"), CryptoError);
  EXPECT_FALSE(dir.exists("etc/server_public_key"));
  keys().set_server_public_key(base64_encode(server_test_key().public_pem()), true);
  EXPECT_EQ(keys().get_server_public_key(), server_test_key().public_pem());
}

// The identifier changes: both files must follow it.
TEST_F(KeyStoreTest, ChangingTheIdentifierReencryptsBothKeyFiles) {
  set_invid("id-A");
  keys().set_secret_key("s");
  keys().set_server_public_key(server_test_key().public_pem());

  // Called while the old identifier is still the stored one.
  EXPECT_TRUE(keys().update_invid_secret_key_file("id-A", "id-B"));
  EXPECT_EQ(decrypt_file("etc/secret_key", "id-B"), "s");
  EXPECT_EQ(decrypt_file("etc/server_public_key", "id-B"), server_test_key().public_pem());
  EXPECT_EQ(file_mode("etc/secret_key"), 0600u);
  set_invid("id-B");
  EXPECT_EQ(keys().get_secret_key(), "s");
  EXPECT_EQ(keys().get_server_public_key(), server_test_key().public_pem());

  // Called after the new identifier was written; then to no identifier at all.
  set_invid("id-C");
  EXPECT_TRUE(keys().update_invid_secret_key_file("id-B", "id-C"));
  EXPECT_EQ(keys().get_secret_key(), "s");
  EXPECT_TRUE(keys().update_invid_secret_key_file("id-C", std::nullopt));
  EXPECT_EQ(decrypt_file("etc/secret_key", TEST_DEFAULT_FILE_KEY), "s");
  EXPECT_EQ(decrypt_file("etc/server_public_key", TEST_DEFAULT_FILE_KEY), server_test_key().public_pem());

  // Nothing to do: same identifier, no old identifier, files not under the old one.
  const std::string before = dir.read("etc/secret_key");
  EXPECT_FALSE(keys().update_invid_secret_key_file("id-C", "id-C"));
  EXPECT_FALSE(keys().update_invid_secret_key_file(std::nullopt, "id-D"));
  EXPECT_FALSE(keys().update_invid_secret_key_file("id-X", "id-D"));
  EXPECT_EQ(dir.read("etc/secret_key"), before);
}

TEST_F(KeyStoreTest, SymmetricTokensUnderTheSecretKey) {
  EXPECT_THROW(keys().generate_token_with_key("m"), NoSecretKeyError);
  EXPECT_THROW(keys().decrypt_with_own_key("m"), NoSecretKeyError);
  EXPECT_FALSE(keys().verify_secret_key(""));

  set_invid(INVID);
  keys().set_secret_key("shared secret");
  const auto token = keys().generate_token_with_key("inventory");
  EXPECT_EQ(keys().decrypt_token_with_key("shared secret", token), "inventory");
  EXPECT_EQ(keys().decrypt_with_own_key(token), "inventory");
  EXPECT_THROW(keys().decrypt_token_with_key("other secret", token), InvalidToken);
  EXPECT_EQ(keys().decrypt_token_with_key("given", keys().generate_token_with_key("x", "given")), "x");
  EXPECT_EQ(fernet_decrypt(derive_fernet_key("shared secret", TEST_SALT), token), "inventory");  // the server's view

  EXPECT_TRUE(keys().verify_secret_key("shared secret"));
  EXPECT_FALSE(keys().verify_secret_key("shared secreT"));
  EXPECT_FALSE(keys().verify_secret_key("shared secret "));

  const std::string digest = sha256_hex("content");
  EXPECT_EQ(keys().get_hash_from_content("content", false), digest);
  EXPECT_EQ(keys().decrypt_with_own_key(keys().get_hash_from_content("content")), digest);
}

TEST_F(KeyStoreTest, DebugKeyReplacesTheMakerKeyOnlyWhenItIsTrusted) {
  const std::string maker = maker_test_key().public_pem();
  const std::string debug = other_test_key().public_pem();
  EXPECT_EQ(keys().choose_tavrin_public(), maker);

  struct Case {
    std::string name;
    ::mode_t mode;
    std::optional<uid_t> owner;  // a user other than the agent's and root
    bool honoured;
  };
  const std::vector<Case> cases = {
      {"owner only", 0600, std::nullopt, true},
      {"readable by all", 0644, std::nullopt, true},
      {"group-writable", 0664, std::nullopt, false},
      {"writable by others", 0646, std::nullopt, false},
      {"another user's", 0644, uid_t{65534}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("etc/debug_public_key", debug);
    ASSERT_EQ(::chmod((dir / "etc/debug_public_key").c_str(), c.mode), 0);
    if (c.owner && ::chown((dir / "etc/debug_public_key").c_str(), *c.owner, ::getegid()) != 0) {
      continue;  // only root can give a file away
    }
    const auto warnings_before = count_of(logs.text(), "WARNING - Using the debug key");
    EXPECT_EQ(keys().choose_tavrin_public(), c.honoured ? debug : maker);
    EXPECT_EQ(keys().choose_tavrin_public(), c.honoured ? debug : maker);
    EXPECT_EQ(count_of(logs.text(), "WARNING - Using the debug key") - warnings_before, c.honoured ? 2u : 0u);
    if (!c.honoured) { EXPECT_NE(logs.text().find("WARNING - Ignoring the debug key"), std::string::npos); }
    std::filesystem::remove(dir / "etc/debug_public_key");
  }

  // A link is refused even when it points at a file that would pass: what is
  // checked and what is read must be the same file.
  dir.write("trusted.pem", debug);
  ASSERT_EQ(::chmod((dir / "trusted.pem").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "trusted.pem", dir / "etc/debug_public_key");
  EXPECT_EQ(keys().choose_tavrin_public(), maker);
  EXPECT_NE(logs.text().find("it is a symbolic link"), std::string::npos);
}

// Request tokens in each key state: who can open them.
TEST_F(KeyStoreTest, RequestTokenFollowsTheKeyState) {
  struct Case {
    std::string name;
    bool secret;
    bool server_public;
    bool debug_key;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"no keys", false, false, false, ""},
      {"public only", false, true, false, "public"},
      {"secret only: maker key", true, false, false, "tavrin"},
      {"secret only: debug key", true, false, true, "tavrin"},
      {"both", true, true, false, "public"},
  };
  const std::string message = "20231114-221320";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "etc");
    set_invid(INVID);
    if (c.secret) keys().set_secret_key("S");
    if (c.server_public) keys().set_server_public_key(server_test_key().public_pem());
    if (c.debug_key) dir.write("etc/debug_public_key", other_test_key().public_pem());

    const auto token = keys().generate_token_from_keys(message);
    EXPECT_EQ(token.token_type, c.type);
    if (c.type.empty()) {
      EXPECT_EQ(token.token, "");
      EXPECT_NE(logs.text().find("WARNING - We have no secret or public"), std::string::npos);
    } else if (c.type == "public") {
      EXPECT_EQ(server_test_key().decrypt(token.token), message);
    } else {
      const auto& outer = c.debug_key ? other_test_key() : maker_test_key();
      EXPECT_EQ(fernet_decrypt(derive_fernet_key("S", TEST_SALT), outer.decrypt(token.token)), message);
    }
  }
}

TEST_F(KeyStoreTest, FilePasswordKeysAreDerivedOnce) {
  set_invid(INVID);
  keys().set_secret_key("S");
  keys().set_server_public_key(server_test_key().public_pem());
  auto& store = reopen();
  store.generate_token_from_keys("m");
  const auto after_first = store.cache().derivations();
  EXPECT_EQ(after_first, 1u);  // the identifier's key; the default password was not needed
  for (int i = 0; i < 3; ++i) store.generate_token_from_keys("m");
  EXPECT_EQ(store.cache().derivations(), after_first);

  DerivedKeyCache small(2);
  small.get("a", "s");
  small.get("b", "s");
  small.get("a", "t");  // another salt is another key
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.get("a", "t").text(), derive_fernet_key("a", "t").text());
  EXPECT_EQ(small.derivations(), 3u);
}

// --- Key delivery ------------------------------------------------------------

enum class Outcome { accepted, invalid_signature, malformed, bad_date, different_secret, different_uuid, expired };

Outcome run_validation(const std::function<void()>& f) {
  try {
    f();
    return Outcome::accepted;
  } catch (const InvalidSignature&) {
    return Outcome::invalid_signature;
  } catch (const CryptoError&) {
    return Outcome::malformed;
  } catch (const DifferentSecretException&) {
    return Outcome::different_secret;
  } catch (const DifferentUuidException&) {
    return Outcome::different_uuid;
  } catch (const ExpiredTokenException&) {
    return Outcome::expired;
  } catch (const DateFormatError&) {
    return Outcome::bad_date;
  }
}

struct Signers {
  const TestRsaKey* tavrin;
  const TestRsaKey* server;
};

TEST_F(KeyStoreTest, KeyDeliveryResponses) {
  const std::string secret = "the shared secret";
  const std::string server_pem = server_test_key().public_pem();
  const std::string other_pem = other_test_key().public_pem();
  auto fields = [&](json extra) {
    json f = {{"re_sync", base64_encode(secret)}, {"public_key", base64_encode(server_pem)}, {"uuid", INVID},
              {"expired_at", FUTURE}};
    for (auto& [k, v] : extra.items()) {
      if (v.is_null())
        f.erase(k);
      else
        f[k] = v;
    }
    return f;
  };
  const TestRsaKey* maker = &maker_test_key();
  const TestRsaKey* server = &server_test_key();
  const TestRsaKey* other = &other_test_key();

  struct Case {
    std::string name;
    bool has_secret, has_public, on_premise, debug_key;
    json extra;  // fields changed (null removes one)
    Signers signers;
    Outcome outcome;
    std::optional<std::string> secret_after, public_after;
    bool tamper = false;  // a field changed after signing
  };
  const std::string S = secret;
  const std::vector<Case> cases = {
      // No secret: the maker key vouches for the secret.
      {"no keys: secret taken", false, false, false, false, json::object(), {maker, nullptr}, Outcome::accepted, S, {}},
      {"no keys: debug key", false, false, false, true, json::object(), {other, nullptr}, Outcome::accepted, S, {}},
      {"no keys: maker key refused while debug key present", false, false, false, true, json::object(),
       {maker, nullptr}, Outcome::invalid_signature, {}, {}},
      {"no keys: wrong signer", false, false, false, false, json::object(), {other, nullptr},
       Outcome::invalid_signature, {}, {}},
      {"no keys: tampered", false, false, false, false, json::object(), {maker, nullptr}, Outcome::invalid_signature,
       {}, {}, true},
      {"no keys: unsigned", false, false, false, false, json::object(), {nullptr, nullptr}, Outcome::malformed, {}, {}},
      {"no keys: expired", false, false, false, false, {{"expired_at", PAST}}, {maker, nullptr}, Outcome::expired, {},
       {}},
      {"no keys: other uuid", false, false, false, false, {{"uuid", "other"}}, {maker, nullptr},
       Outcome::different_uuid, {}, {}},
      {"no keys: no uuid", false, false, false, false, {{"uuid", nullptr}}, {maker, nullptr}, Outcome::different_uuid,
       {}, {}},
      {"no keys: no secret sent", false, false, false, false, {{"re_sync", nullptr}}, {maker, nullptr},
       Outcome::accepted, {}, {}},
      // Secret only: the maker key vouches for the public key, the secret must match.
      {"secret: public taken", true, false, false, false, json::object(), {maker, nullptr}, Outcome::accepted, S,
       server_pem},
      {"secret: different secret", true, false, false, false, {{"re_sync", base64_encode("another")}},
       {maker, nullptr}, Outcome::different_secret, S, {}},
      {"secret: no secret sent", true, false, false, false, {{"re_sync", nullptr}}, {maker, nullptr},
       Outcome::different_secret, S, {}},
      {"secret: expired", true, false, false, false, {{"expired_at", PAST}}, {maker, nullptr}, Outcome::expired, S, {}},
      {"secret: other uuid", true, false, false, false, {{"uuid", "other"}}, {maker, nullptr},
       Outcome::different_uuid, S, {}},
      {"secret: server signature only", true, false, false, false, json::object(), {nullptr, server},
       Outcome::malformed, S, {}},
      // Both keys: the server key vouches; nothing is taken.
      {"both: checked", true, true, false, false, {{"public_key", base64_encode(other_pem)}}, {nullptr, server},
       Outcome::accepted, S, server_pem},
      {"both: maker signature is not enough", true, true, false, false, json::object(), {maker, nullptr},
       Outcome::malformed, S, server_pem},
      {"both: wrong signer", true, true, false, false, json::object(), {nullptr, other}, Outcome::invalid_signature, S,
       server_pem},
      {"both: expired", true, true, false, false, {{"expired_at", PAST}}, {nullptr, server}, Outcome::expired, S,
       server_pem},
      {"both: bad date", true, true, false, false, {{"expired_at", "tomorrow"}}, {nullptr, server}, Outcome::bad_date,
       S, server_pem},
      // On-premise: the keys it lacks come from the response, after the checks.
      {"on-premise: both taken", false, false, true, false, json::object(), {nullptr, server}, Outcome::accepted, S,
       server_pem},
      {"on-premise: expired stores nothing", false, false, true, false, {{"expired_at", PAST}}, {nullptr, server},
       Outcome::expired, {}, {}},
      {"on-premise: other uuid stores nothing", false, false, true, false, {{"uuid", "other"}}, {nullptr, server},
       Outcome::different_uuid, {}, {}},
      {"on-premise: signature by another key stores nothing", false, false, true, false, json::object(),
       {nullptr, other}, Outcome::invalid_signature, {}, {}},
      {"on-premise: public taken", true, false, true, false, json::object(), {nullptr, server}, Outcome::accepted, S,
       server_pem},
      {"on-premise: secret checked by the stored public", false, true, true, false,
       {{"public_key", base64_encode(other_pem)}}, {nullptr, server}, Outcome::accepted, S, server_pem},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "etc");
    set_invid(INVID);
    if (c.has_secret) keys().set_secret_key(secret);
    if (c.has_public) keys().set_server_public_key(server_pem);
    if (c.debug_key) dir.write("etc/debug_public_key", other_pem);
    auto response = signed_response(fields(c.extra), c.signers.tavrin, c.signers.server);
    if (c.tamper) response["uuid"] = std::string(INVID) + " ";
    const std::string secret_before = dir.exists("etc/secret_key") ? dir.read("etc/secret_key") : "";

    const auto outcome =
        run_validation([&] { EXPECT_TRUE(keys().validate_tavrin_message_and_update_keys(response, c.on_premise)); });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(keys().get_secret_key(), c.secret_after);
    EXPECT_EQ(keys().get_server_public_key(), c.public_after);
    if (c.has_secret) { EXPECT_EQ(dir.read("etc/secret_key"), secret_before); }  // never rewritten
    if (c.secret_after && !c.has_secret) { EXPECT_EQ(file_mode("etc/secret_key"), 0600u); }
  }
}

TEST_F(KeyStoreTest, KeyDeliveryMessages) {
  set_invid(INVID);
  auto response = signed_response({{"re_sync", base64_encode("s")}, {"uuid", "other"}, {"expired_at", FUTURE}},
                                  &maker_test_key(), nullptr);
  try {
    keys().validate_tavrin_message_and_update_keys(response);
    FAIL() << "accepted";
  } catch (const DifferentUuidException& e) {
    EXPECT_EQ(std::string(e.what()), "uuid sent other different from our uuid: " + std::string(INVID));
  }
  response = signed_response({{"re_sync", base64_encode("s")}, {"uuid", INVID}, {"expired_at", PAST}},
                             &maker_test_key(), nullptr);
  try {
    keys().validate_tavrin_message_and_update_keys(response);
    FAIL() << "accepted";
  } catch (const ExpiredTokenException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Token is expired! Expiration date is 20231114-221319 and now is 20231114-221320");
  }
  keys().set_secret_key("mine");
  response = signed_response({{"re_sync", base64_encode("theirs")}, {"uuid", INVID}, {"expired_at", FUTURE}},
                             &maker_test_key(), nullptr);
  try {
    keys().validate_tavrin_message_and_update_keys(response);
    FAIL() << "accepted";
  } catch (const DifferentSecretException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Server has different secret from ours. That means it's an ostrel server but not the one I'm trying "
              "to report to, so I wont accept its public");
  }
  EXPECT_FALSE(dir.exists("etc/server_public_key"));

  // Without an identifier the uuid is not compared; the expiry is read in UTC.
  set_invid(std::nullopt);
  std::filesystem::remove(dir / "etc/secret_key");
  clock.advance(std::chrono::hours(1));
  response = signed_response({{"re_sync", base64_encode("s")}, {"uuid", "anything"}, {"expired_at", "20231114-231320"}},
                             &maker_test_key(), nullptr);
  EXPECT_TRUE(keys().validate_tavrin_message_and_update_keys(response));
  EXPECT_EQ(keys().get_secret_key(), "s");
  EXPECT_NE(logs.text().find("Tavrin public is validated"), std::string::npos);
}

}  // namespace
}  // namespace holdra
