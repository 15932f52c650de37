// Entries of the Windows system certificate stores, turned into the lines of
// the agent's bundle: the first byte gives the entry's trust (all purposes,
// server authentication, another purpose only), the rest is what the store
// holds as the certificate's encoding.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/server/trust_store.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  WindowsStoreEntry entry;
  entry.encoding_type = "x509_asn";
  switch (data[0] % 3) {
    case 1: entry.trust = std::vector<std::string>{std::string(SERVER_AUTH_OID)}; break;
    case 2: entry.trust = std::vector<std::string>{"1.3.6.1.5.5.7.3.3"}; break;
    default: break;
  }
  entry.der.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::shared_ptr<Logger> log = get_logger("trust_store");
  const auto lines = windows_cert_lines({entry}, *log);
  fuzz::expect(lines.empty() || lines.size() == 6, "a certificate gives five comment lines and its PEM text");
  if (data[0] % 3 == 2) fuzz::expect(lines.empty(), "an entry trusted for another purpose is left out");
  if (!lines.empty()) fuzz::expect(lines.back().rfind("-----BEGIN CERTIFICATE-----", 0) == 0, "PEM text last");
  return 0;
}
