#pragma once

// Plain C++ on purpose: the translation is shared by every desktop half.

#include <string>
#include <string_view>
#include <vector>

namespace nuvora {

// The bypass patterns of the network settings are written for a proxy that
// matches the host text against a glob ("127.*", "172.2*", "*.local"). GNOME's
// ignore-hosts and KDE's NoProxyFor know host names (a leading "*" or "."
// standing for the domain and its subdomains), single addresses and CIDR
// blocks, but no glob over an address. So:
// - A pattern whose parts before the first "*" are decimal octets (0-255) and
//   whose part with the "*" is digits followed by "*" (or just "*") is an
//   address pattern. It becomes the CIDR blocks that cover exactly the
//   addresses whose text it matches: "127.*" -> "127.0.0.0/8", "10.*" ->
//   "10.0.0.0/8", "172.16.*" -> "172.16.0.0/16", "192.168.*" ->
//   "192.168.0.0/16", "192.168.1.*" -> "192.168.1.0/24".
// - "172.2*" has no single block: its second octet is 2, 20-29 or 200-255, so
//   it becomes "172.2.0.0/16", "172.20.0.0/14", "172.24.0.0/14",
//   "172.28.0.0/15", "172.200.0.0/13", "172.208.0.0/12", "172.224.0.0/11".
// - Parts after the one with the "*" ("192.168.*.1") cannot be followed by a
//   block; the pattern is covered by the blocks of its text up to that "*"
//   ("192.168.0.0/16"), which bypasses more than asked, never less.
// - Everything else (host names, "*", single addresses, CIDR blocks, IPv6)
//   is kept as written.
// Repeated results are listed once, in the order of first appearance.
std::vector<std::string> translateBypassPatterns(const std::vector<std::string>& patterns);

// The translation of one pattern (one or more entries).
std::vector<std::string> translateBypassPattern(std::string_view pattern);

} // namespace nuvora
