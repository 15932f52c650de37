#pragma once
// What proxy auto-configuration asks of the network it runs in: name
// resolution, this host's address and its DNS domain. Tests replace it.

#include <memory>
#include <optional>
#include <string>

namespace holdra {

class NetworkEnvironment {
 public:
  virtual ~NetworkEnvironment() = default;
  // The first IPv4 address of `host` in dotted form; none when it does not resolve.
  virtual std::optional<std::string> resolve(const std::string& host) = 0;
  // This host's IPv4 address ("127.0.0.1" when it has no other).
  virtual std::string my_ip_address() = 0;
  // This host's DNS domain ("corp.example.com" for host.corp.example.com); "" when unknown.
  virtual std::string host_domain() = 0;
};

// The host's own resolver and interfaces.
std::shared_ptr<NetworkEnvironment> host_network();

}  // namespace holdra
