# Build settings of the key store (agent/core/keys). The defaults are for
# development builds only: a release build sets its own file key, the salt it
# shares with the server and the maker's public key file.

set(HOLDRA_DEFAULT_AGENT_FILE_KEY "d6216f45047bcee7d858ba6739c3b479" CACHE STRING
    "Default password of the encrypted key files (32 lower-case hexadecimal characters)")
set(HOLDRA_SALT_AGENT_TOKEN "tDUH5kUPlMmgpfT20pjqVjOEqeqK" CACHE STRING
    "Salt of the key derivation, shared with the server (28 ASCII characters)")
set(HOLDRA_MAKER_PUBLIC_KEY_FILE "${PROJECT_SOURCE_DIR}/cmake/dev_maker_public_key.pem" CACHE FILEPATH
    "PEM file of the maker's RSA public key (SubjectPublicKeyInfo)")

if(NOT HOLDRA_DEFAULT_AGENT_FILE_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "HOLDRA_DEFAULT_AGENT_FILE_KEY must be lower-case hexadecimal")
endif()
string(LENGTH "${HOLDRA_DEFAULT_AGENT_FILE_KEY}" _len)
if(NOT _len EQUAL 32)
  message(FATAL_ERROR "HOLDRA_DEFAULT_AGENT_FILE_KEY must have 32 characters")
endif()
if(NOT HOLDRA_SALT_AGENT_TOKEN MATCHES "^[A-Za-z0-9+/=._:-]+$")
  message(FATAL_ERROR "HOLDRA_SALT_AGENT_TOKEN must be letters, digits or + / = . _ : -")
endif()
string(LENGTH "${HOLDRA_SALT_AGENT_TOKEN}" _len)
if(NOT _len EQUAL 28)
  message(FATAL_ERROR "HOLDRA_SALT_AGENT_TOKEN must have 28 characters")
endif()

# The PEM travels as its base64 body (no line breaks in a compile definition);
# the key store lays it out again in 64-character lines.
file(READ "${HOLDRA_MAKER_PUBLIC_KEY_FILE}" _pem)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HOLDRA_MAKER_PUBLIC_KEY_FILE}")
string(STRIP "${_pem}" _pem)
if(NOT _pem MATCHES "^-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/=\n]+)\n-----END PUBLIC KEY-----$")
  message(FATAL_ERROR "${HOLDRA_MAKER_PUBLIC_KEY_FILE} is not one PEM public key (SubjectPublicKeyInfo)")
endif()
string(REPLACE "\n" "" _body "${CMAKE_MATCH_1}")

target_compile_definitions(holdra_keys PRIVATE
  HOLDRA_DEFAULT_AGENT_FILE_KEY="${HOLDRA_DEFAULT_AGENT_FILE_KEY}"
  HOLDRA_SALT_AGENT_TOKEN="${HOLDRA_SALT_AGENT_TOKEN}"
  HOLDRA_MAKER_PUBLIC_KEY_BASE64="${_body}")
# OpenSSL 3 interfaces only: the deprecated ones do not even compile here.
target_compile_definitions(holdra_keys PRIVATE OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)
