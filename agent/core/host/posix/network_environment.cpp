#include "core/server/network_environment.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace holdra {

namespace {

std::string ipv4_text(const sockaddr_in* address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

class HostNetwork final : public NetworkEnvironment {
 public:
  std::optional<std::string> resolve(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(found->ai_addr));
    freeaddrinfo(found);
    if (text.empty()) return std::nullopt;
    return text;
  }

  std::string my_ip_address() override {
    ifaddrs* list = nullptr;
    std::string chosen;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* it = list; it != nullptr && chosen.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        chosen = ipv4_text(reinterpret_cast<const sockaddr_in*>(it->ifa_addr));
      }
      freeifaddrs(list);
    }
    return chosen.empty() ? "127.0.0.1" : chosen;
  }

  std::string host_domain() override {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    std::string fqdn = name.data();
    if (fqdn.find('.') == std::string::npos) {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* found = nullptr;
      if (getaddrinfo(fqdn.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        if (found->ai_canonname != nullptr) fqdn = found->ai_canonname;
        freeaddrinfo(found);
      }
    }
    const auto dot = fqdn.find('.');
    if (dot == std::string::npos) return {};
    return fqdn.substr(dot + 1);
  }
};

}  // namespace

std::shared_ptr<NetworkEnvironment> host_network() { return std::make_shared<HostNetwork>(); }

}  // namespace holdra
