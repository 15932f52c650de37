#include "core/server/proxy_auto_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/server/pac_helpers.h"
#include "duktape.h"

namespace holdra {
namespace {

// What the helper functions and the time check of one interpreter reach
// through the heap's user data.
struct PacHeapState {
  NetworkEnvironment* network = nullptr;
  Clock* clock = nullptr;
  std::chrono::milliseconds time_limit{};
  std::optional<Clock::mono_time> deadline;  // set while script code runs
};

std::shared_ptr<Logger> pac_log() { return get_logger("http_session"); }

PacHeapState& state_of(duk_context* ctx) {
  duk_memory_functions functions{};
  duk_get_memory_functions(ctx, &functions);
  return *static_cast<PacHeapState*>(functions.udata);
}

std::string arg_text(duk_context* ctx, duk_idx_t index) { return duk_safe_to_string(ctx, index); }

std::vector<std::string> all_args(duk_context* ctx) {
  std::vector<std::string> args;
  const duk_idx_t count = duk_get_top(ctx);
  for (duk_idx_t i = 0; i < count; ++i) args.push_back(arg_text(ctx, i));
  return args;
}

void current_times(duk_context* ctx, std::tm& local, std::tm& utc) {
  const std::time_t now = std::chrono::system_clock::to_time_t(state_of(ctx).clock->now());
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
}

std::optional<std::string> address_of(duk_context* ctx, const std::string& host) {
  if (pac::parse_ipv4(host)) return host;
  return state_of(ctx).network->resolve(host);
}

duk_ret_t js_is_plain_host_name(duk_context* ctx) {
  duk_push_boolean(ctx, pac::is_plain_host_name(arg_text(ctx, 0)));
  return 1;
}

duk_ret_t js_dns_domain_is(duk_context* ctx) {
  duk_push_boolean(ctx, pac::dns_domain_is(arg_text(ctx, 0), arg_text(ctx, 1)));
  return 1;
}

duk_ret_t js_local_host_or_domain_is(duk_context* ctx) {
  duk_push_boolean(ctx, pac::local_host_or_domain_is(arg_text(ctx, 0), arg_text(ctx, 1)));
  return 1;
}

duk_ret_t js_is_resolvable(duk_context* ctx) {
  duk_push_boolean(ctx, state_of(ctx).network->resolve(arg_text(ctx, 0)).has_value());
  return 1;
}

duk_ret_t js_is_in_net(duk_context* ctx) {
  const auto address = address_of(ctx, arg_text(ctx, 0));
  duk_push_boolean(ctx, address && pac::is_in_net(*address, arg_text(ctx, 1), arg_text(ctx, 2)));
  return 1;
}

duk_ret_t js_dns_resolve(duk_context* ctx) {
  const auto address = state_of(ctx).network->resolve(arg_text(ctx, 0));
  if (address) {
    duk_push_string(ctx, address->c_str());
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t js_my_ip_address(duk_context* ctx) {
  duk_push_string(ctx, state_of(ctx).network->my_ip_address().c_str());
  return 1;
}

duk_ret_t js_dns_domain_levels(duk_context* ctx) {
  duk_push_int(ctx, pac::dns_domain_levels(arg_text(ctx, 0)));
  return 1;
}

duk_ret_t js_sh_exp_match(duk_context* ctx) {
  duk_push_boolean(ctx, pac::sh_exp_match(arg_text(ctx, 0), arg_text(ctx, 1)));
  return 1;
}

template <bool (*Range)(std::vector<std::string>, const std::tm&, const std::tm&)>
duk_ret_t js_time_helper(duk_context* ctx) {
  std::tm local{}, utc{};
  current_times(ctx, local, utc);
  duk_push_boolean(ctx, Range(all_args(ctx), local, utc));
  return 1;
}

duk_ret_t js_alert(duk_context* ctx) {
  pac_log()->debug("PAC script: {}", arg_text(ctx, 0));
  return 0;
}

struct Helper {
  const char* name;
  duk_c_function function;
  duk_idx_t nargs;
};

constexpr Helper HELPERS[] = {
    {"isPlainHostName", js_is_plain_host_name, 1},
    {"dnsDomainIs", js_dns_domain_is, 2},
    {"localHostOrDomainIs", js_local_host_or_domain_is, 2},
    {"isResolvable", js_is_resolvable, 1},
    {"isInNet", js_is_in_net, 3},
    {"dnsResolve", js_dns_resolve, 1},
    {"myIpAddress", js_my_ip_address, 0},
    {"dnsDomainLevels", js_dns_domain_levels, 1},
    {"shExpMatch", js_sh_exp_match, 2},
    {"weekdayRange", js_time_helper<pac::weekday_range>, DUK_VARARGS},
    {"dateRange", js_time_helper<pac::date_range>, DUK_VARARGS},
    {"timeRange", js_time_helper<pac::time_range>, DUK_VARARGS},
    {"alert", js_alert, 1},
};

void on_fatal(void*, const char* message) {
  pac_log()->critical("PAC interpreter failed beyond recovery: {}", message != nullptr ? message : "");
  std::abort();
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace
}  // namespace holdra

// Called by the interpreter every so many instructions: true stops the script
// (and keeps stopping it until control is back with us).
duk_bool_t holdra_duk_exec_timeout_check(void* udata) {
  const auto* state = static_cast<const holdra::PacHeapState*>(udata);
  return state != nullptr && state->deadline && state->clock->monotonic() >= *state->deadline;
}

namespace holdra {

struct PacScript::Impl {
  PacHeapState state;
  duk_context* ctx = nullptr;

  ~Impl() {
    if (ctx != nullptr) duk_destroy_heap(ctx);
  }

  // Runs the call prepared on the stack (function and `nargs` arguments) under
  // the time limit; the result or error replaces them.
  duk_int_t run(duk_idx_t nargs) {
    state.deadline = state.clock->monotonic() + state.time_limit;
    const duk_int_t rc = duk_pcall(ctx, nargs);
    state.deadline.reset();
    return rc;
  }

  std::string pop_error() {
    std::string message = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return message;
  }
};

PacScript::PacScript(std::string_view source, NetworkEnvironment& network, Clock& clock,
                     std::chrono::milliseconds time_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->state.network = &network;
  impl_->state.clock = &clock;
  impl_->state.time_limit = time_limit;
  impl_->ctx = duk_create_heap(nullptr, nullptr, nullptr, &impl_->state, on_fatal);
  if (impl_->ctx == nullptr) throw PacError("cannot start the PAC interpreter");
  duk_context* ctx = impl_->ctx;

  duk_push_global_object(ctx);
  for (const Helper& helper : HELPERS) {
    duk_push_c_function(ctx, helper.function, helper.nargs);
    duk_put_prop_string(ctx, -2, helper.name);
  }
  duk_pop(ctx);

  if (duk_pcompile_lstring(ctx, 0, source.data(), source.size()) != 0) {
    throw PacError(fmt::format("the PAC script does not compile: {}", impl_->pop_error()));
  }
  if (impl_->run(0) != DUK_EXEC_SUCCESS) {
    throw PacError(fmt::format("the PAC script failed: {}", impl_->pop_error()));
  }
  duk_pop(ctx);
}

PacScript::~PacScript() = default;

std::string PacScript::find_proxy_for_url(const std::string& url, const std::string& host) {
  duk_context* ctx = impl_->ctx;
  duk_push_global_object(ctx);
  duk_get_prop_string(ctx, -1, "FindProxyForURL");
  if (!duk_is_function(ctx, -1)) {
    duk_pop_2(ctx);
    throw PacError("the PAC script has no FindProxyForURL function");
  }
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  if (impl_->run(2) != DUK_EXEC_SUCCESS) {
    std::string message = impl_->pop_error();
    duk_pop(ctx);
    throw PacError(fmt::format("FindProxyForURL failed: {}", message));
  }
  if (!duk_is_string(ctx, -1)) {
    duk_pop_2(ctx);
    throw PacError("FindProxyForURL did not answer with a text");
  }
  std::string answer = duk_get_string(ctx, -1);
  duk_pop_2(ctx);
  return answer;
}

std::vector<ProxyRoute> parse_pac_result(std::string_view result) {
  std::vector<ProxyRoute> routes;
  while (!result.empty()) {
    const auto semicolon = result.find(';');
    const std::string_view entry = trim(result.substr(0, semicolon));
    result = semicolon == std::string_view::npos ? std::string_view() : result.substr(semicolon + 1);
    if (entry.empty()) continue;
    const auto space = entry.find_first_of(" \t");
    const std::string keyword = upper(entry.substr(0, space));
    const std::string_view where = space == std::string_view::npos ? std::string_view() : trim(entry.substr(space));
    if (keyword == "DIRECT") {
      routes.emplace_back();
      continue;
    }
    if (where.empty() || where.find_first_of(" \t") != std::string_view::npos) continue;
    std::string scheme;
    if (keyword == "PROXY" || keyword == "HTTP") scheme = "http";
    else if (keyword == "HTTPS") scheme = "https";
    else if (keyword == "SOCKS" || keyword == "SOCKS4") scheme = "socks4";
    else if (keyword == "SOCKS5") scheme = "socks5h";
    else continue;
    routes.push_back(ProxyRoute{fmt::format("{}://{}", scheme, where), ""});
  }
  if (routes.empty()) routes.emplace_back();
  return routes;
}

std::vector<std::string> wpad_candidate_urls(std::string_view domain) {
  std::vector<std::string> labels;
  while (!domain.empty()) {
    const auto dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (!label.empty()) {
      std::string text(label);
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      labels.push_back(std::move(text));
    }
    domain = dot == std::string_view::npos ? std::string_view() : domain.substr(dot + 1);
  }
  std::vector<std::string> urls;
  for (std::size_t first = 0; first + 1 < labels.size(); ++first) {
    std::string name = "wpad";
    for (std::size_t i = first; i < labels.size(); ++i) name += "." + labels[i];
    urls.push_back(fmt::format("http://{}/wpad.dat", name));
  }
  return urls;
}

std::string fetch_pac_file(const std::string& url, bool verify, const std::optional<std::filesystem::path>& ca_bundle,
                           std::chrono::milliseconds timeout) {
  HttpSession session(HttpSessionSettings{verify, ca_bundle, std::make_shared<DirectProxyChooser>()});
  HttpRequest request;
  request.timeout = timeout;
  request.deadline = PAC_FETCH_DEADLINE;
  request.max_body_bytes = MAX_PAC_FILE_BYTES;
  const HttpResponse response = session.get(url, request);
  if (response.status != 200) throw PacError(fmt::format("{} answered with status {}", url, response.status));
  return response.body;
}

struct ProxyAutoConfig::Shared {
  ProxyAutoConfigSettings settings;
  std::atomic<bool> fallback_logged{false};

  void fall_back(const std::string& reason) {
    if (!fallback_logged.exchange(true)) {
      pac_log()->warning("Proxy auto-config is not available, sending requests directly: {}", reason);
    }
  }
  void recovered() { fallback_logged.store(false); }

  std::unique_ptr<PacScript> compile(const std::string& where, const std::string& text) {
    try {
      return std::make_unique<PacScript>(text, *settings.network, *settings.clock, settings.time_limit);
    } catch (const std::exception& e) {
      fall_back(fmt::format("PAC file {}: {}", where, e.what()));
      return nullptr;
    }
  }
};

namespace {

class PacProxyChooser final : public ProxyChooser {
 public:
  PacProxyChooser(std::shared_ptr<ProxyAutoConfig::Shared> shared, std::string where, std::unique_ptr<PacScript> script)
      : shared_(std::move(shared)), where_(std::move(where)), script_(std::move(script)) {}

  std::vector<ProxyRoute> routes_for(const std::string& url) override {
    if (!script_) return {ProxyRoute{}};
    try {
      const std::string answer = script_->find_proxy_for_url(url, url_host(url));
      pac_log()->debug("PAC answer for {}: {}", url_for_log(url), answer);
      shared_->recovered();
      return parse_pac_result(answer);
    } catch (const PacError& e) {
      shared_->fall_back(fmt::format("PAC file {}: {}", where_, e.what()));
      return {ProxyRoute{}};
    }
  }

 private:
  std::shared_ptr<ProxyAutoConfig::Shared> shared_;
  std::string where_;
  std::unique_ptr<PacScript> script_;
};

}  // namespace

ProxyAutoConfig::ProxyAutoConfig(ProxyAutoConfigSettings settings) : shared_(std::make_shared<Shared>()) {
  if (!settings.network) settings.network = host_network();
  if (settings.clock == nullptr) settings.clock = &real_clock();
  if (!settings.fetch) {
    settings.fetch = [](const std::string& url) { return fetch_pac_file(url, true, std::nullopt); };
  }
  shared_->settings = std::move(settings);
}

std::shared_ptr<ProxyChooser> ProxyAutoConfig::chooser_from_url(const std::string& pac_url) {
  std::unique_ptr<PacScript> script;
  try {
    script = shared_->compile(pac_url, shared_->settings.fetch(pac_url));
  } catch (const std::exception& e) {
    shared_->fall_back(fmt::format("PAC file {}: {}", pac_url, e.what()));
  }
  return std::make_shared<PacProxyChooser>(shared_, pac_url, std::move(script));
}

std::shared_ptr<ProxyChooser> ProxyAutoConfig::chooser_by_discovery() {
  auto found = discover();
  if (!found) {
    shared_->fall_back("no PAC file was found by discovery");
    return std::make_shared<PacProxyChooser>(shared_, "", nullptr);
  }
  auto script = shared_->compile(found->first, found->second);
  return std::make_shared<PacProxyChooser>(shared_, found->first, std::move(script));
}

std::optional<std::pair<std::string, std::string>> ProxyAutoConfig::discover() {
  const auto& settings = shared_->settings;
  for (const std::string& url : wpad_candidate_urls(settings.network->host_domain())) {
    const std::string host = url_host(url);
    if (!settings.network->resolve(host)) {
      pac_log()->debug("No PAC discovery host {}", host);
      continue;
    }
    try {
      std::string text = settings.fetch(url);
      pac_log()->debug("PAC file discovered at {}", url);
      return std::make_pair(url, std::move(text));
    } catch (const std::exception& e) {
      pac_log()->debug("No PAC file at {}: {}", url, e.what());
    }
  }
  return std::nullopt;
}

}  // namespace holdra
