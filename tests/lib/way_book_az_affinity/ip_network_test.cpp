/*
 * Tests IpNetwork: strict CIDR parsing, the canonical text it prints, subnet containment within
 * one IP version, the error raised across versions, and the RFC 1918 check. Each table-driven case
 * uses SCOPED_TRACE, so a failing assertion names its input.
 */
#include "lib/way_book_az_affinity/ip_network.h"

#include <gtest/gtest.h>

#include "package/exceptions.h"

namespace trelmark {
namespace {

TEST(IpNetwork, ParsesCidrAndSingleAddresses) {
  struct Case {
    std::string in;
    int version;
    int prefix;
    std::string text;
  };
  // A bare address becomes a /32 or /128 network. IPv6 text is lower-cased and the longest zero
  // run is compressed: in "2001:db8:0:0:1:0:0:0" the trailing run of three wins over the run of
  // two.
  const Case cases[] = {
      {"10.0.0.0/8", 4, 8, "10.0.0.0/8"},
      {"10.1.2.3", 4, 32, "10.1.2.3/32"},
      {"0.0.0.0/0", 4, 0, "0.0.0.0/0"},
      {"255.255.255.255/32", 4, 32, "255.255.255.255/32"},
      {"2001:DB8::/32", 6, 32, "2001:db8::/32"},
      {"::/0", 6, 0, "::/0"},
      {"::1", 6, 128, "::1/128"},
      {"2001:db8:0:0:1:0:0:0/128", 6, 128, "2001:db8:0:0:1::/128"},
      {"2001:0:0:1::/64", 6, 64, "2001:0:0:1::/64"},
      {"::ffff:10.0.0.1/128", 6, 128, "::ffff:a00:1/128"},
      {"1:2:3:4:5:6:7:8", 6, 128, "1:2:3:4:5:6:7:8/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IpNetwork n = IpNetwork::parse(c.in);
    EXPECT_EQ(n.version(), c.version);
    EXPECT_EQ(n.prefixLength(), c.prefix);
    EXPECT_EQ(n.text(), c.text);
  }
}

TEST(IpNetwork, RefusesWhatIsNotStrictCidr) {
  const char* cases[] = {
      "",
      "10.0.0.1/8",
      " 10.0.0.0/8",
      "10.0.0.0/8 ",
      "10.0.0/8",
      "10.0.0.256/32",
      "010.0.0.0/8",
      "10.0.0.0/33",
      "10.0.0.0/",
      "10.0.0.0/08",
      "10.0.0.0/+8",
      "10.0.0.0/255.0.0.0",
      "pl-0a1b2c3d",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      "fe80::1%eth0",
      "::/129",
      "12345::/16",
      "2001:db8::1/32",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7::8",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_THROW(IpNetwork::parse(in), IpNetworkParseError);
  }
}

TEST(IpNetwork, ContainmentWithinOneVersion) {
  struct Case {
    std::string a, b;
    bool inside;
  };
  // a is inside b when all of a lies within b; equal networks count as inside, a wider one does
  // not.
  const Case cases[] = {
      {"10.1.0.0/16", "10.0.0.0/8", true},  {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.0/8", "10.0.0.0/16", false}, {"11.0.0.0/8", "10.0.0.0/8", false},
      {"0.0.0.0/0", "0.0.0.0/0", true},     {"2001:db8:1::/48", "2001:db8::/32", true},
      {"::/0", "2001:db8::/32", false},     {"2001:db9::/32", "2001:db8::/32", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " in " + c.b);
    EXPECT_EQ(IpNetwork::parse(c.a).subnetOf(IpNetwork::parse(c.b)), c.inside);
  }
}

TEST(IpNetwork, ContainmentAcrossVersionsIsAnError) {
  try {
    IpNetwork::parse("10.0.0.0/8").subnetOf(IpNetwork::parse("::/0"));
    FAIL() << "no error";
  } catch (const TypeError& e) {
    // The error message quotes both networks in the order given.
    EXPECT_STREQ(e.what(), "10.0.0.0/8 and ::/0 are not of the same version");
  }
}

TEST(IpNetwork, Rfc1918Blocks) {
  struct Case {
    std::string in;
    bool rfc1918;
  };
  const Case cases[] = {
      {"172.16.5.0/24", true}, {"172.31.255.255", true}, {"172.32.0.0/16", false}, {"192.168.1.1", true},
      {"10.0.0.0/8", true},    {"10.0.0.0/7", false},    {"100.64.0.0/10", false}, {"fd00::/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IpNetwork::parse(c.in).isRfc1918(), c.rfc1918);
  }
}

}  // namespace
}  // namespace trelmark
