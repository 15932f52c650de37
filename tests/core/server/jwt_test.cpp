#include "core/server/jwt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "support/api_fakes.h"
#include "core/base/clock.h"
#include "support/test_rsa.h"

namespace holdra {
namespace {

using testing::make_jwt;
using testing::rs256_jwt;
using testing::server_test_key;
using testing::other_test_key;

enum class Expect { Ok, Decode, Signature, Missing, Expired };

struct JwtCase {
  std::string name;
  std::function<std::string(long now)> token;
  Expect expect;
};

TEST(Jwt, VerificationTable) {
  ManualClock clock;
  const long now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::string pem = server_test_key().public_pem();
  const json rs256 = {{"typ", "JWT"}, {"alg", "RS256"}};
  const std::vector<JwtCase> cases = {
      {"good", [](long t) { return rs256_jwt(server_test_key(), {{"exp", t + 60}, {"agent_uuid", "u"}}); },
       Expect::Ok},
      {"other key", [](long t) { return rs256_jwt(other_test_key(), {{"exp", t + 60}}); }, Expect::Signature},
      {"payload changed after signing",
       [](long t) {
         std::string token = rs256_jwt(server_test_key(), {{"exp", t + 60}, {"agent_uuid", "u"}});
         const auto a = token.find('.'), b = token.rfind('.');
         return token.substr(0, a + 1) + testing::b64url(json{{"exp", t + 60}, {"agent_uuid", "v"}}.dump()) +
                token.substr(b);
       },
       Expect::Signature},
      {"alg none", [](long t) { return make_jwt({{"alg", "none"}}, {{"exp", t + 60}}); }, Expect::Decode},
      {"alg HS256 with the public key as secret",
       [&](long t) {
         return make_jwt({{"alg", "HS256"}}, {{"exp", t + 60}},
                         [&](std::string_view in) { return testing::hs256_sign(pem, in); });
       },
       Expect::Decode},
      {"no alg", [](long t) { return make_jwt({{"typ", "JWT"}}, {{"exp", t + 60}}); }, Expect::Decode},
      {"expired", [](long t) { return rs256_jwt(server_test_key(), {{"exp", t - 1}}); }, Expect::Expired},
      {"exp is now", [](long t) { return rs256_jwt(server_test_key(), {{"exp", t}}); }, Expect::Expired},
      {"no exp", [](long) { return rs256_jwt(server_test_key(), {{"agent_uuid", "u"}}); }, Expect::Missing},
      {"exp beyond 64 bits of seconds",
       [](long) { return rs256_jwt(server_test_key(), {{"exp", 1e300}, {"agent_uuid", "u"}}); }, Expect::Ok},
      {"exp before 64 bits of seconds", [](long) { return rs256_jwt(server_test_key(), {{"exp", -1e300}}); },
       Expect::Expired},
      {"exp not a number", [](long) { return rs256_jwt(server_test_key(), {{"exp", "soon"}}); }, Expect::Decode},
      // An "exp" beyond the range of the time type saturates instead of overflowing.
      {"exp beyond every integer",
       [](long) {
         return rs256_jwt(server_test_key(), {{"exp", std::numeric_limits<std::uint64_t>::max()}, {"agent_uuid", "u"}});
       },
       Expect::Ok},
      {"largest exp",
       [](long) {
         return rs256_jwt(server_test_key(), {{"exp", std::numeric_limits<std::int64_t>::max()}, {"agent_uuid", "u"}});
       },
       Expect::Ok},
      {"most negative exp",
       [](long) { return rs256_jwt(server_test_key(), {{"exp", std::numeric_limits<std::int64_t>::min()}}); },
       Expect::Expired},
      {"payload nested too deep",
       [](long t) {
         json deep = json::array();
         for (int i = 0; i < 100; ++i) deep = json::array({std::move(deep)});
         return rs256_jwt(server_test_key(), {{"exp", t + 60}, {"agent_uuid", "u"}, {"x", deep}});
       },
       Expect::Decode},
      {"two segments", [](long) { return std::string("abc.def"); }, Expect::Decode},
      {"four segments", [](long) { return std::string("a.b.c.d"); }, Expect::Decode},
      {"bad base64", [](long) { return std::string("!!.e30.e30"); }, Expect::Decode},
      {"header not JSON", [](long) { return testing::b64url("nope") + ".e30.e30"; }, Expect::Decode},
      {"payload not an object",
       [](long) {
         return make_jwt({{"alg", "RS256"}}, json::array(),
                         [](std::string_view in) { return testing::rs256_sign(server_test_key(), in); });
       },
       Expect::Decode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token(now);
    switch (c.expect) {
      case Expect::Ok: {
        const json payload = decode_jwt_rs256(token, pem, clock);
        EXPECT_EQ(payload["agent_uuid"], "u");
        break;
      }
      case Expect::Signature:
        EXPECT_THROW(decode_jwt_rs256(token, pem, clock), JwtInvalidSignatureError);
        break;
      case Expect::Missing:
        EXPECT_THROW(decode_jwt_rs256(token, pem, clock), JwtMissingClaimError);
        break;
      case Expect::Expired:
        try {
          decode_jwt_rs256(token, pem, clock);
          ADD_FAILURE() << "accepted";
        } catch (const JwtExpiredError& e) {
          EXPECT_LE(e.exp(), now);
        }
        // Without the expiry check the payload is still read, signature checked.
        EXPECT_NO_THROW(decode_jwt_rs256(token, pem, clock, false));
        break;
      case Expect::Decode:
        try {
          decode_jwt_rs256(token, pem, clock);
          ADD_FAILURE() << "accepted";
        } catch (const JwtInvalidSignatureError&) {
          ADD_FAILURE() << "reported as a bad signature";
        } catch (const JwtMissingClaimError&) {
          ADD_FAILURE() << "reported as a missing claim";
        } catch (const JwtExpiredError&) {
          ADD_FAILURE() << "reported as expired";
        } catch (const JwtDecodeError&) {
        }
        break;
    }
  }
}

}  // namespace
}  // namespace holdra
