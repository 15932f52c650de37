#pragma once
// Small helpers around the inventory server: request headers, the reachability
// probe of a candidate server, the choice of the main server URL among the ones
// the server announces, and the public-IP lookup.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/constants.h"

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr std::string_view VALIDATE_SERVER_PATH = "/api/validate-server/";
inline constexpr std::chrono::seconds PUBLIC_IP_TIMEOUT{30};

// "Content-Type": "application/json" and "Ostrel-Client": "agent", with the
// entries of `extra` laid over them when `extra` is a map (anything else is ignored).
json get_default_headers(const json& extra = nullptr);

// Scheme, host and port of an absolute URL. IPv6 literals keep their brackets,
// so "{}://{}:{}" of the parts is a valid URL again; the port is absent when
// the URL names none. Nothing when the text is not an absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};
std::optional<UrlParts> parse_url_parts(std::string_view url);

// "/api/validate-server/" resolved against `url`: scheme, host (IPv6 literals
// stay in brackets) and port are kept; path, query and fragment are replaced.
// Nothing when `url` is not an absolute http(s) URL.
std::optional<std::string> validation_url(std::string_view url);

// HEAD on validation_url(url) with the default headers; true only for status 200.
// The answer decides whether the agent moves to another server, so the peer is
// checked like every other server connection: certificate and host name are
// verified when `verify_certificates` is true (the configuration's flag),
// against `ca_bundle` when given, else against the system's default store.
// A request that cannot be sent is logged as a warning and gives false.
bool validate_instance_with_head(const std::string& url, bool verify_certificates, const std::string& ca_bundle = "",
                                 std::chrono::milliseconds timeout = std::chrono::seconds{VALIDATE_INSTANCE_TIMEOUT});

// Keys of the server's `urls_full_info` are "<proxy id>_<base URL>". Returns, in
// key order, the proxy ids (as text) of the keys whose URL part equals `url`;
// each key is split at its FIRST underscore, so URLs may contain underscores.
// `keys` is either such a map (its keys are used) or a list; entries that are
// not text or have no underscore are skipped.
std::vector<std::string> get_proxy_ids_of_matching_urls(std::string_view url, const json& keys);

// (proxy id, main URL) chosen after an accepted inventory upload.
//
// The proxy id is JSON: null when none is known, `last_proxy_id` unchanged when
// that was given (not null and not empty text), and otherwise the id found in
// the keys converted to an integer, the type the configuration stores (it stays
// text only if it is not a number). The main URL is empty when none was chosen.
using MainUrlChoice = std::pair<json, std::optional<std::string>>;

MainUrlChoice validate_main_url(const json& urls_full_info, const json& last_proxy_id, std::string_view last_main_url);

// Whether an id the server sent (a task, a deployment action, its plan and
// package) may go into a request path or a file name: an integer, or 1 to 64
// ASCII letters, digits, '-' and '_' (the server's ids are integers). Nothing
// else: no separators, dots, percent escapes, empty or non-ASCII text.
bool is_plain_id(const json& value);

// True when `text` is a dotted-quad IPv4 address (each part 0 to 255, no leading zeros).
bool is_ipv4_address(std::string_view text);

// One GET on `endpoint`, an echo service whose body is the caller's address:
// the address (a single trailing line end removed) for status 200 with a
// dotted-quad body, null otherwise. Not guarded: see get_public_ip.
json fetch_public_ip(const std::string& endpoint, std::chrono::milliseconds timeout = PUBLIC_IP_TIMEOUT,
                     const std::string& ca_bundle = "");

// fetch_public_ip inside the host value guard (text, default null).
json get_public_ip(const std::string& endpoint, std::chrono::milliseconds timeout = PUBLIC_IP_TIMEOUT,
                   const std::string& ca_bundle = "");

}  // namespace holdra
