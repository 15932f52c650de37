#include "core/server/proxy_auto_config.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/server/pac_helpers.h"
#include "duktape.h"

namespace holdra {
namespace {

// Work done inside one built-in call (bytes compared, matching steps) and
// allocations between two reads of the clock: often enough that a call that
// never returns to the bytecode is stopped within a millisecond or so of the
// deadline, seldom enough that the reads cost nothing measurable.
constexpr std::uint64_t WORK_PER_CLOCK_READ = std::uint64_t{1} << 20;
constexpr unsigned ALLOCATIONS_PER_CLOCK_READ = 256;

// Texts that come from a script (its error values and answers) are logged up
// to this many bytes.
constexpr std::size_t SCRIPT_TEXT_IN_LOGS = 300;

enum class Stop { none, time, memory };

// What the allocator, the time checks and the helper functions of one
// interpreter share, through the heap's user data.
struct PacHeapState {
  NetworkEnvironment* network = nullptr;
  Clock* clock = nullptr;
  std::chrono::milliseconds time_limit{};
  std::size_t memory_limit = 0;
  std::size_t memory_used = 0;
  std::optional<Clock::mono_time> deadline;  // set while script code runs
  // Why the running evaluation must end. It stays set until the evaluation is
  // over, so that a script that catches the error is stopped again at once.
  Stop stop = Stop::none;
  bool refusing = false;  // every allocation, until the bytecode is interrupted
  std::uint64_t work = 0;
  unsigned allocations = 0;

  bool must_stop() {
    if (stop == Stop::none && deadline && clock->monotonic() >= *deadline) stop = Stop::time;
    return stop != Stop::none;
  }

  bool worked(std::uint64_t amount) {
    work += amount;
    if (work < WORK_PER_CLOCK_READ) return stop != Stop::none;
    work = 0;
    return must_stop();
  }

  // Whether a block may grow from `old_size` to `new_size` bytes. Built-ins
  // that walk huge sparse arrays allocate at every element without running
  // bytecode, so every so many allocations the deadline is checked too; once
  // the evaluation must stop, allocations are refused (the interpreter
  // collects its heap and asks again twice before it gives up, which ends the
  // built-in) until the bytecode is interrupted, which then stops the script
  // by itself and may allocate its error.
  bool admits(std::size_t old_size, std::size_t new_size) {
    if (new_size <= old_size) return true;
    if (new_size > memory_limit || new_size - old_size > memory_limit - memory_used) {
      stop = Stop::memory;
      return false;
    }
    if (!refusing && ++allocations % ALLOCATIONS_PER_CLOCK_READ == 0) refusing = must_stop();
    return !refusing;
  }

  // The check made every few hundred bytecode instructions.
  bool interrupt() {
    refusing = false;
    return must_stop();
  }

  void start(Clock::mono_time until) {
    deadline = until;
    stop = Stop::none;
    refusing = false;
    work = 0;
  }

  void finish() {
    deadline.reset();
    stop = Stop::none;
    refusing = false;
  }
};

std::string what_stopped(const PacHeapState& state) {
  if (state.stop == Stop::time) {
    return fmt::format("execution timeout: the script ran for more than {} ms", state.time_limit.count());
  }
  return fmt::format("out of memory: the script needs more than {:g} MB",
                     static_cast<double>(state.memory_limit) / (1024 * 1024));
}

std::string script_text_for_log(std::string text) {
  if (text.size() > SCRIPT_TEXT_IN_LOGS) {
    text.resize(SCRIPT_TEXT_IN_LOGS);
    text += "...";
  }
  return text;
}

// The interpreter's heap: every block carries its size in front, so that the
// heap's use is known exactly without asking the C library. The heap's use
// counts these headers too.
constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);

std::size_t& block_size(unsigned char* block) { return *reinterpret_cast<std::size_t*>(block); }

// A block's size with its header; past the limit for a size that does not fit.
std::size_t with_header(std::size_t size) {
  return size > SIZE_MAX - BLOCK_HEADER ? SIZE_MAX : BLOCK_HEADER + size;
}

void* heap_alloc(void* udata, duk_size_t size) {
  auto& state = *static_cast<PacHeapState*>(udata);
  const std::size_t total = with_header(size);
  if (!state.admits(0, total)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  block_size(block) = total;
  state.memory_used += total;
  return block + BLOCK_HEADER;
}

void* heap_realloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return heap_alloc(udata, size);
  auto& state = *static_cast<PacHeapState*>(udata);
  unsigned char* block = static_cast<unsigned char*>(ptr) - BLOCK_HEADER;
  const std::size_t old_total = block_size(block);
  const std::size_t total = with_header(size);
  if (!state.admits(old_total, total)) return nullptr;
  auto* moved = static_cast<unsigned char*>(std::realloc(block, total));
  if (moved == nullptr) return nullptr;
  block_size(moved) = total;
  state.memory_used = state.memory_used - old_total + total;
  return moved + BLOCK_HEADER;
}

void heap_free(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto& state = *static_cast<PacHeapState*>(udata);
  unsigned char* block = static_cast<unsigned char*>(ptr) - BLOCK_HEADER;
  state.memory_used -= block_size(block);
  std::free(block);
}

std::shared_ptr<Logger> pac_log() { return get_logger("http_session"); }

PacHeapState& state_of(duk_context* ctx) {
  duk_memory_functions functions{};
  duk_get_memory_functions(ctx, &functions);
  return *static_cast<PacHeapState*>(functions.udata);
}

// Throws into the script once the evaluation must stop. Helpers that wait on
// the network call it before and after, so that a script that calls them in a
// loop outlasts its deadline by one lookup at most.
void check_limits(duk_context* ctx) {
  PacHeapState& state = state_of(ctx);
  if (state.must_stop()) {
    (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "%s", state.stop == Stop::time ? "execution timeout" : "out of memory");
  }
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

std::optional<std::string> resolve(duk_context* ctx, const std::string& host) {
  check_limits(ctx);
  auto address = state_of(ctx).network->resolve(host);
  check_limits(ctx);
  return address;
}

std::optional<std::string> address_of(duk_context* ctx, const std::string& host) {
  if (pac::parse_ipv4(host)) return host;
  return resolve(ctx, host);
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
  duk_push_boolean(ctx, resolve(ctx, arg_text(ctx, 0)).has_value());
  return 1;
}

duk_ret_t js_is_in_net(duk_context* ctx) {
  const auto address = address_of(ctx, arg_text(ctx, 0));
  duk_push_boolean(ctx, address && pac::is_in_net(*address, arg_text(ctx, 1), arg_text(ctx, 2)));
  return 1;
}

duk_ret_t js_dns_resolve(duk_context* ctx) {
  const auto address = resolve(ctx, arg_text(ctx, 0));
  if (address) {
    duk_push_string(ctx, address->c_str());
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t js_my_ip_address(duk_context* ctx) {
  check_limits(ctx);
  const std::string address = state_of(ctx).network->my_ip_address();
  check_limits(ctx);
  duk_push_string(ctx, address.c_str());
  return 1;
}

duk_ret_t js_dns_domain_levels(duk_context* ctx) {
  duk_push_int(ctx, pac::dns_domain_levels(arg_text(ctx, 0)));
  return 1;
}

duk_ret_t js_sh_exp_match(duk_context* ctx) {
  PacHeapState& state = state_of(ctx);
  const bool matches = pac::sh_exp_match(arg_text(ctx, 0), arg_text(ctx, 1), [ctx, &state](std::size_t steps) {
    if (state.worked(steps)) check_limits(ctx);
  });
  duk_push_boolean(ctx, matches);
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
  return udata != nullptr && static_cast<holdra::PacHeapState*>(udata)->interrupt();
}

// Called by the built-ins that can take long in one call, with the work done
// since their last call: true stops the script.
duk_bool_t holdra_duk_work_check(void* udata, duk_size_t amount) {
  return udata != nullptr && static_cast<holdra::PacHeapState*>(udata)->worked(amount);
}

namespace holdra {

struct PacScript::Impl {
  PacHeapState state;
  duk_context* ctx = nullptr;

  ~Impl() {
    if (ctx != nullptr) duk_destroy_heap(ctx);
  }

  // Runs `body` in a protected call under the time and memory limits: every
  // step that may run script code (a property read may call a getter, turning
  // a thrown value into text may call its toString) happens inside. Gives why
  // it failed, if it did.
  template <class Body>
  std::optional<std::string> run(Body& body) {
    state.start(state.clock->monotonic() + state.time_limit);
    const duk_int_t rc = duk_safe_call(
        ctx,
        [](duk_context* c, void* udata) -> duk_ret_t {
          (*static_cast<Body*>(udata))(c);
          return 0;
        },
        &body, 0, 1);
    std::optional<std::string> failure;
    if (rc != DUK_EXEC_SUCCESS && state.stop == Stop::none) {
      failure = script_text_for_log(duk_safe_to_string(ctx, -1));
    }
    if (state.stop != Stop::none) failure = what_stopped(state);
    duk_pop(ctx);
    state.finish();
    return failure;
  }
};

PacScript::PacScript(std::string_view source, NetworkEnvironment& network, Clock& clock,
                     std::chrono::milliseconds time_limit, std::size_t memory_limit)
    : impl_(std::make_unique<Impl>()) {
  PacHeapState& state = impl_->state;
  state.network = &network;
  state.clock = &clock;
  state.time_limit = time_limit;
  state.memory_limit = memory_limit;
  impl_->ctx = duk_create_heap(heap_alloc, heap_realloc, heap_free, &state, on_fatal);
  if (impl_->ctx == nullptr) throw PacError("cannot start the PAC interpreter");

  bool compiled = false;
  auto load = [&](duk_context* ctx) {
    duk_push_global_object(ctx);
    for (const Helper& helper : HELPERS) {
      duk_push_c_function(ctx, helper.function, helper.nargs);
      duk_put_prop_string(ctx, -2, helper.name);
    }
    // The interpreter's own object would let the script install finalizers and
    // error hooks, which run when the heap is collected or destroyed: outside
    // any evaluation and its limits.
    duk_del_prop_string(ctx, -1, "Duktape");
    duk_pop(ctx);
    duk_compile_lstring(ctx, 0, source.data(), source.size());
    compiled = true;
    duk_call(ctx, 0);
  };
  if (auto failure = impl_->run(load)) {
    if (compiled) throw PacError(fmt::format("the PAC script failed: {}", *failure));
    throw PacError(fmt::format("the PAC script does not compile: {}", *failure));
  }
}

PacScript::~PacScript() = default;

std::string PacScript::find_proxy_for_url(const std::string& url) {
  const std::string shown = url_origin(url);
  const std::string host = url_host(url);
  std::string answer;
  const char* problem = nullptr;
  auto call = [&](duk_context* ctx) {
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, "FindProxyForURL");
    if (!duk_is_function(ctx, -1)) {
      problem = "the PAC script has no FindProxyForURL function";
      return;
    }
    duk_push_lstring(ctx, shown.data(), shown.size());
    duk_push_lstring(ctx, host.data(), host.size());
    duk_call(ctx, 2);
    if (!duk_is_string(ctx, -1)) {
      problem = "FindProxyForURL did not answer with a text";
      return;
    }
    duk_size_t length = 0;
    const char* text = duk_get_lstring(ctx, -1, &length);
    answer.assign(text, length);
  };
  if (auto failure = impl_->run(call)) throw PacError(fmt::format("FindProxyForURL failed: {}", *failure));
  if (problem != nullptr) throw PacError(problem);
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
  // Discovery must not leave the organisation's own domain: whoever holds
  // wpad.<parent> would steer every request of the agent. Without a list of
  // public suffixes the organisation's domain is taken as the last two labels
  // (example.com, example.de); under a two-letter country code, every label of
  // three characters or fewer next to it is taken as a registry's own level
  // (co.uk, com.au, ne.jp, on.ca, k12.ca.us) and the organisation's domain ends
  // at the first longer label. A name of three characters or fewer right under
  // a country code (abc.de) is thereby never a candidate itself: such a network
  // names its PAC file in the configuration.
  std::size_t kept = 2;  // labels of the shortest candidate domain
  const auto country_code = [](const std::string& label) {
    return label.size() == 2 && std::isalpha(static_cast<unsigned char>(label[0])) &&
           std::isalpha(static_cast<unsigned char>(label[1]));
  };
  if (!labels.empty() && country_code(labels.back())) {
    kept = 1;
    while (kept < labels.size() && labels[labels.size() - 1 - kept].size() <= 3) ++kept;
    ++kept;
  }
  std::vector<std::string> urls;
  for (std::size_t first = 0; first + kept <= labels.size(); ++first) {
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
      return std::make_unique<PacScript>(text, *settings.network, *settings.clock, settings.time_limit,
                                         settings.memory_limit);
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
      const std::string answer = script_->find_proxy_for_url(url);
      pac_log()->debug("PAC answer for {}: {}", url_for_log(url), script_text_for_log(answer));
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
