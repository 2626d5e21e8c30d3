#pragma once
// IPv4 and IPv6 networks in CIDR notation: strict parsing, containment and the
// RFC 1918 test that the route filter rules rest on.
#include <stdexcept>
#include <string>

namespace trelmark {

// A text that is not a network in CIDR notation.
class IpNetworkParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class IpNetwork {
 public:
  using Address = unsigned __int128;

  // "10.0.0.0/8", "2001:db8::/32"; an address without a prefix length is a
  // network of one address. No white space is trimmed, octets with leading
  // zeros and netmask forms are refused, and so is an address with bits set
  // beyond its prefix length (10.0.0.1/8). Throws IpNetworkParseError.
  static IpNetwork parse(const std::string& text);

  int version() const { return version_; }
  int prefixLength() const { return prefix_; }
  Address firstAddress() const { return first_; }
  Address lastAddress() const { return last_; }
  // Canonical form: 10.0.0.0/8, 2001:db8::/32.
  std::string text() const;

  // True when this network lies inside `outer` (a network lies inside itself).
  // Throws TypeError "<a> and <b> are not of the same version" across versions.
  bool subnetOf(const IpNetwork& outer) const;

  // Inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; IPv6 never is.
  bool isRfc1918() const;

  bool operator==(const IpNetwork& o) const {
    return version_ == o.version_ && prefix_ == o.prefix_ && first_ == o.first_;
  }

 private:
  IpNetwork(int version, Address first, int prefix);
  int version_;
  int prefix_;
  Address first_;
  Address last_;
};

}  // namespace trelmark
