// What proxy auto-configuration asks of the network, through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <array>
#include <vector>

#include "core/base/errors.h"
#include "core/server/network_environment.h"
#include "core/host/win32/wide_text.h"

namespace holdra {

namespace {

// Winsock must be started in each process that resolves names.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string ipv4_text(const sockaddr_in* address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

class HostNetwork final : public NetworkEnvironment {
 public:
  std::optional<std::string> resolve(const std::string& host) override {
    if (host.empty() || !winsock_ready()) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(found->ai_addr));
    ::freeaddrinfo(found);
    if (text.empty()) return std::nullopt;
    return text;
  }

  std::string my_ip_address() override {
    std::vector<unsigned char> buffer;
    try {
      buffer = adapter_addresses(AF_INET);
    } catch (const HoldraError&) {
      // no adapter known: the loopback address below
    }
    for (auto* a = buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         a != nullptr; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
        std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr));
        if (!text.empty()) return text;
      }
    }
    return "127.0.0.1";
  }

  std::string host_domain() override {
    try {
      return computer_name_ex(ComputerNameDnsDomain);
    } catch (const HoldraError&) {
      return {};
    }
  }
};

}  // namespace

std::shared_ptr<NetworkEnvironment> host_network() { return std::make_shared<HostNetwork>(); }

}  // namespace holdra
