/*
 * Parses CIDR text into an IpNetwork for either version, kept as first and last address in one
 * 128-bit integer, and writes it back in canonical form. parse splits off the prefix and picks
 * IPv6 when the address holds a colon. It refuses any bit set below the prefix. The constructor
 * derives the last address with hostMask, and subnetOf and isRfc1918 compare these ranges.
 */
#include "lib/way_book_az_affinity/ip_network.h"

#include <array>
#include <optional>
#include <vector>

#include "package/exceptions.h"
#include "package/text.h"

namespace trelmark {

namespace {

using Address = IpNetwork::Address;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal without sign or leading zeros; nullopt when malformed or above max.
std::optional<unsigned> parseDecimal(const std::string& s, unsigned max) {
  // At most three digits, so std::stoul cannot overflow; "0" passes while "00" and "010" do not.
  // max is 255 for an octet and 32 or 128 for a prefix length.
  if (s.empty() || s.size() > 3) return std::nullopt;
  for (char c : s)
    if (!isDigit(c)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = static_cast<unsigned>(std::stoul(s));
  if (v > max) return std::nullopt;
  return v;
}

std::optional<uint32_t> parseIpv4(const std::string& s) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t v = 0;
  for (const auto& p : parts) {
    auto octet = parseDecimal(p, 255);
    if (!octet) return std::nullopt;
    v = (v << 8) | *octet;
  }
  return v;
}

std::optional<Address> parseIpv6(const std::string& s) {
  if (s.find('%') != std::string::npos) return std::nullopt;  // zone ids are not networks
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  std::string left = s, right;
  // A second "::" is refused; the text on each side of the one "::" is parsed into head and tail
  // groups separately.
  if (auto pos = s.find("::"); pos != std::string::npos) {
    if (s.find("::", pos + 1) != std::string::npos) return std::nullopt;
    compressed = true;
    left = s.substr(0, pos);
    right = s.substr(pos + 2);
  }
  auto parseGroups = [](const std::string& part, std::vector<uint16_t>& out, bool allowV4) -> bool {
    if (part.empty()) return true;
    auto groups = split(part, ':');
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto& g = groups[i];
      if (allowV4 && i + 1 == groups.size() && g.find('.') != std::string::npos) {
        auto v4 = parseIpv4(g);
        if (!v4) return false;
        out.push_back(static_cast<uint16_t>(*v4 >> 16));
        out.push_back(static_cast<uint16_t>(*v4 & 0xffff));
        continue;
      }
      if (g.empty() || g.size() > 4) return false;
      unsigned v = 0;
      for (char c : g) {
        int h = hexValue(c);
        if (h < 0) return false;
        v = (v << 4) | static_cast<unsigned>(h);
      }
      out.push_back(static_cast<uint16_t>(v));
    }
    return true;
  };
  // Without "::" the left part is the whole address and may end in a dotted group; with "::" only
  // the tail may.
  if (!parseGroups(left, head, !compressed)) return std::nullopt;
  if (!parseGroups(right, tail, true)) return std::nullopt;
  size_t given = head.size() + tail.size();
  // With "::" at most seven groups may be written, since the gap stands for at least one zero
  // group; without it exactly eight are needed.
  if (compressed ? given > 7 : given != 8) return std::nullopt;
  std::array<uint16_t, 8> all{};
  for (size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  // The tail is right-aligned and the gap stays zero: "2001:db8::1" fills groups 0, 1 and 7.
  for (size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
  Address v = 0;
  for (auto g : all) v = (v << 16) | g;
  return v;
}

Address hostMask(int bits, int prefix) {
  // Ones in the low (bits - prefix) bits: IPv4 /24 gives 0xFF. IPv6 /0 is handled apart because
  // shifting a 128-bit 1 by 128 is undefined.
  int hostBits = bits - prefix;
  if (hostBits == 0) return 0;
  if (hostBits == 128) return ~Address(0);
  return (Address(1) << hostBits) - 1;
}

std::string ipv4Text(Address a) {
  auto v = static_cast<uint32_t>(a);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

std::string ipv6Text(Address a) {
  std::array<uint16_t, 8> g{};
  for (int i = 7; i >= 0; --i) {
    g[i] = static_cast<uint16_t>(a & 0xffff);
    a >>= 16;
  }
  // The first longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so of two equal runs the first wins; a lone
    // zero group prints as "0".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  auto group = [&](uint16_t v) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Leading zero digits are dropped but the last digit is always written, so 0 prints "0" and
      // 0x0db8 prints "db8".
      if (d || started || shift == 0) {
        s += hex[d];
        started = true;
      }
    }
    return s;
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the zero run; the check below then adds no colon right after "::".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += group(g[i]);
  }
  return out;
}

}  // namespace

IpNetwork::IpNetwork(int version, Address first, int prefix)
    : version_(version), prefix_(prefix), first_(first), last_(first | hostMask(version == 4 ? 32 : 128, prefix)) {}

IpNetwork IpNetwork::parse(const std::string& text) {
  auto fail = [&](const std::string& why) -> IpNetworkParseError {
    return IpNetworkParseError("'" + text + "' does not appear to be an IPv4 or IPv6 network: " + why);
  };
  std::string addr = text, prefixText;
  bool hasPrefix = false;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    addr = text.substr(0, slash);
    prefixText = text.substr(slash + 1);
    hasPrefix = true;
  }
  // The version follows only from a colon, so a malformed IPv6 text fails as a bad address and is
  // not retried as IPv4.
  bool v6 = addr.find(':') != std::string::npos;
  int bits = v6 ? 128 : 32;
  Address value = 0;
  if (v6) {
    auto a = parseIpv6(addr);
    if (!a) throw fail("bad address");
    value = *a;
  } else {
    auto a = parseIpv4(addr);
    if (!a) throw fail("bad address");
    value = *a;
  }
  // No slash means a full-length prefix, a network of one address.
  int prefix = bits;
  if (hasPrefix) {
    auto p = parseDecimal(prefixText, static_cast<unsigned>(bits));
    if (!p) throw fail("bad prefix length");
    prefix = static_cast<int>(*p);
  }
  if (value & hostMask(bits, prefix)) throw IpNetworkParseError(text + " has host bits set");
  return IpNetwork(v6 ? 6 : 4, value, prefix);
}

std::string IpNetwork::text() const {
  return (version_ == 4 ? ipv4Text(first_) : ipv6Text(first_)) + "/" + std::to_string(prefix_);
}

bool IpNetwork::subnetOf(const IpNetwork& outer) const {
  if (version_ != outer.version_) throw TypeError(text() + " and " + outer.text() + " are not of the same version");
  // Containment by range: outer starts no later and ends no earlier, so equal networks count.
  return outer.first_ <= first_ && outer.last_ >= last_;
}

bool IpNetwork::isRfc1918() const {
  if (version_ != 4) return false;
  // Parsed once, on the first call.
  static const IpNetwork blocks[] = {parse("10.0.0.0/8"), parse("172.16.0.0/12"), parse("192.168.0.0/16")};
  for (const auto& b : blocks)
    if (subnetOf(b)) return true;
  return false;
}

}  // namespace trelmark
