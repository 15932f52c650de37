// The only file that sees the build's key settings (compile definitions of
// holdra_keys, see cmake/keys_settings.cmake).
#include <string_view>

#include "core/keys/key_store.h"

#ifndef HOLDRA_DEFAULT_AGENT_FILE_KEY
#error "HOLDRA_DEFAULT_AGENT_FILE_KEY is a build setting"
#endif
#ifndef HOLDRA_SALT_AGENT_TOKEN
#error "HOLDRA_SALT_AGENT_TOKEN is a build setting"
#endif
#ifndef HOLDRA_MAKER_PUBLIC_KEY_BASE64
#error "HOLDRA_MAKER_PUBLIC_KEY_BASE64 is a build setting"
#endif

namespace holdra {

namespace {

// PEM text: marker lines around the base64 body in 64-character lines, no
// final line feed.
std::string public_key_pem(std::string_view body) {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    pem += body.substr(i, 64);
    pem += '\n';
  }
  pem += "-----END PUBLIC KEY-----";
  return pem;
}

}  // namespace

KeySettings KeySettings::from_build() {
  return KeySettings{HOLDRA_DEFAULT_AGENT_FILE_KEY, HOLDRA_SALT_AGENT_TOKEN,
                     {public_key_pem(HOLDRA_MAKER_PUBLIC_KEY_BASE64)}};
}

}  // namespace holdra
