#include "core/server/proxy_environment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace holdra {

namespace {

std::optional<std::string> first_set(const EnvironmentLookup& env, std::string_view lower) {
  std::string upper(lower);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string& name : {std::string(lower), upper}) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProxyRoute environment_proxy_route(std::string_view url, const EnvironmentLookup& env) {
  const std::string scheme = url_scheme(url);
  std::optional<std::string> proxy;
  if (!scheme.empty()) proxy = first_set(env, scheme + "_proxy");
  if (!proxy) proxy = first_set(env, "all_proxy");
  if (!proxy) return ProxyRoute{};
  return ProxyRoute{*proxy, first_set(env, "no_proxy").value_or("")};
}

std::vector<ProxyRoute> EnvironmentProxyChooser::routes_for(const std::string& url) {
  return {environment_proxy_route(url, env_)};
}

}  // namespace holdra
