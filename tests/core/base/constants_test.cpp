#include "core/base/constants.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace holdra {
namespace {

// The route towards the address is the one to the internet only when the
// address is public: a private, loopback, link-local, shared, documentation or
// multicast address would pick a local interface (or none).
TEST(TestingTargetHost, IsAPublicIpv4Address) {
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, std::string(TESTING_TARGET_HOST).c_str(), &address), 1) << TESTING_TARGET_HOST;
  const std::uint32_t a = ntohl(address.s_addr);
  struct Range {
    std::uint32_t network;
    int prefix;
  };
  for (const Range r : {Range{0x00000000, 8}, {0x0A000000, 8}, {0x64400000, 10}, {0x7F000000, 8}, {0xA9FE0000, 16},
                        {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
                        {0xCB007100, 24}, {0xE0000000, 3}}) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    EXPECT_NE(a & mask, r.network) << TESTING_TARGET_HOST << " is not public";
  }
}

}  // namespace
}  // namespace holdra
