#pragma once
// The system proxy settings of the default session mode: the usual proxy
// variables of the environment. The lower-case name wins over the upper-case
// one; a scheme's own variable wins over all_proxy; an empty value is unset.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/server/http_session.h"

namespace holdra {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
std::optional<std::string> process_environment(std::string_view name);

// The route the environment gives for a request to `url`: the proxy of its
// scheme (http_proxy, https_proxy, then all_proxy) with no_proxy as its
// exceptions; direct when none is set.
ProxyRoute environment_proxy_route(std::string_view url, const EnvironmentLookup& env);

class EnvironmentProxyChooser final : public ProxyChooser {
 public:
  explicit EnvironmentProxyChooser(EnvironmentLookup env = process_environment) : env_(std::move(env)) {}
  std::vector<ProxyRoute> routes_for(const std::string& url) override;

 private:
  EnvironmentLookup env_;
};

}  // namespace holdra
