// What the agent makes is accepted by an independent implementation (Python's
// `cryptography` package, playing the server), and what that side makes is
// accepted by the agent: Fernet tokens, the key derivation, RSA-OAEP, RSA-PSS,
// "tavrin" request tokens, canonical texts and signed key-delivery responses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/json_file.h"
#include "key_store_fixture.h"
#include "support/build_paths.h"

namespace holdra {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

const std::vector<std::string> CANONICAL_CASES = {
    R"({"a": 1, "b": [true, null], "challenge_response_public": "x"})",
    R"({"f": [0.5, 2.0, 1e-05, 1e16, 1.5e16, 0.0001, 123456789.125, 0.1, -0.0, 1e308, 5e-324, 1e15]})",
    R"({"i": [0, -1, 9007199254740993, 18446744073709551615, -9223372036854775808]})",
    R"({"s": "caf\u00e9 \ud83d\ude00 \u0001\u007f\n\"\\/", "\u00fc": {"challenge_response_tavrin": false}})",
    R"({"challenge_response_tavrin": "t", "z": {}, "y": [], "x": [[1.25, {"k": null}]]})",
};

TEST_F(KeyStoreTest, PythonCryptographyAgreesBothWays) {
  set_invid(INVID);
  const std::string message = "request 20231114-221320";
  const std::string secret = "shared secret \u00e9";
  keys().set_secret_key(secret);

  const FernetKey file_key = keys().derive_fernet_key(INVID);
  json given = {
      {"password", INVID},
      {"salt", TEST_SALT},
      {"invid", INVID},
      {"expired_at", FUTURE},
      {"message", message},
      {"secret", secret},
      {"server_private_pem", server_test_key().private_pem()},
      {"server_public_pem", server_test_key().public_pem()},
      {"maker_private_pem", maker_test_key().private_pem()},
      {"agent_derived_key", file_key.text()},
      {"agent_fernet", fernet_encrypt(file_key, message, clock)},
      {"agent_fernet_big", fernet_encrypt(file_key, std::string(1 << 20, 'a'), clock)},
      {"agent_oaep", base64_encode(encrypt_with_public(message, server_test_key().public_pem()))},
      {"helper_signature", base64_encode(server_test_key().sign(message))},
      {"agent_tavrin", base64_encode(keys().encrypt_with_tavrin_public_and_secret(message))},
      {"canonical_cases", CANONICAL_CASES},
  };
  dir.write("given.json", given.dump());
  const std::string script = (testing::source_dir() / "tests/core/keys/interop.py").string();
  const std::string cmd = "/usr/bin/python3 '" + script + "' '" + (dir / "given.json").string() + "' '" +
                          (dir / "made.json").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const json result = json::parse(dir.read("made.json"));

  // Theirs accepted what we made.
  for (const char* check : {"derived_key", "agent_fernet", "agent_fernet_1mib", "agent_oaep", "helper_signature",
                            "agent_tavrin"}) {
    EXPECT_EQ(result["checks"][check], json(true)) << check;
  }
  for (std::size_t i = 0; i < CANONICAL_CASES.size(); ++i)
    EXPECT_EQ(result["made"]["canonical"][i].get<std::string>(), canonical_text(json::parse(CANONICAL_CASES[i])))
        << CANONICAL_CASES[i];

  // We accept what they made.
  const json& made = result["made"];
  EXPECT_EQ(fernet_decrypt(file_key, made["fernet"].get<std::string>()), message);
  EXPECT_NO_THROW(validate_with_public_key_str(server_test_key().public_pem(), message,
                                               base64_decode(made["signature"].get<std::string>())));

  // Their key delivery, one state after the other.
  std::filesystem::remove(dir / "etc/secret_key");
  EXPECT_TRUE(keys().validate_tavrin_message_and_update_keys(made["delivery_secret"]));
  EXPECT_EQ(keys().get_secret_key(), secret);
  EXPECT_EQ(keys().generate_token_from_keys("x").token_type, "tavrin");
  EXPECT_TRUE(keys().validate_tavrin_message_and_update_keys(made["delivery_public"]));
  EXPECT_EQ(keys().get_server_public_key(), server_test_key().public_pem());
  EXPECT_TRUE(keys().validate_tavrin_message_and_update_keys(made["delivery_check"]));
  EXPECT_EQ(keys().generate_token_from_keys("x").token_type, "public");
}

}  // namespace
}  // namespace holdra
