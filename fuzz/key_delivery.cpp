// A key-delivery answer (registration, inventory upload, resynchronisation),
// read before any signature is checked: the answer body as JSON, its canonical
// text, and the key store's checks, on an agent that holds no key yet (the
// maker key verifies) and on an on-premise agent, which takes the keys the
// answer carries as the ones to verify with.

#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/keys/key_store.h"
#include "core/keys/key_text.h"
#include "core/server/http_session.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static fuzz::ScratchDir app_path;
  static ManualClock clock;
  static KeyStore keys(app_path.path(), clock);
  HttpResponse response;
  response.status = 200;
  response.url = "https://server.test/api/agent/";
  response.body = std::string(fuzz::text_of(data, size));
  json answer;
  try {
    answer = response.json_body();
  } catch (const HttpBodyError&) {
    return 0;
  }
  try {
    canonical_text(answer);
  } catch (const HoldraError&) {
  }
  for (const bool on_premise : {false, true}) {
    try {
      keys.validate_tavrin_message_and_update_keys(answer, on_premise);
      fuzz::expect(false, "an answer made up by the fuzzer passes the signature check");
    } catch (const HoldraError&) {
    }
  }
  return 0;
}
