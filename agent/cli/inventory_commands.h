#pragma once
// The one-shot inventory commands: -j KEY (print the stand-alone document and
// write it, encrypted when the configuration asks, to ./inventory) and
// --remocker P (record one stand-alone inventory and the calls it made).

#include <iosfwd>
#include <memory>
#include <string>

#include "core/inventory/inventory.h"

namespace holdra {

struct AgentContext;
class SystemCalls;

// -j KEY. Needs etc/config. With encrypt_inventory on, KEY must be the stored
// secret key ("You need to enter a valid key to run this command" otherwise)
// and ./inventory holds the document's Fernet token under KEY; otherwise the
// JSON text. The JSON text is printed either way.
void print_inventory(const std::string& key, const AgentContext& ctx, SystemCalls& sys, std::ostream& out);

// -s: one report cycle with the service's own kind of client (the on-premise
// flag included). Needs etc/config. True when the server accepted the upload.
bool send_inventory_once(const AgentContext& ctx, SystemCalls& sys);

// --remocker P: P + "_local.mock" (the recording) and P + ".out" (the document),
// then "Recorded output to P.out and mock files to P*".
void record_probes(const std::string& pattern, const AgentContext& ctx, SystemCalls& sys, std::ostream& out);

}  // namespace holdra
