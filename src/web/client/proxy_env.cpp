// proxy_env.cpp: reading HTTP_PROXY and NO_PROXY and matching URLs against
// them, with the conventions curl and Go share: NO_PROXY is a comma-separated
// list of "*", IP addresses, CIDR ranges and domain names, each optionally
// with a port; "example.com" also covers its subdomains, ".example.com" only
// those.
#include "web/client/proxy_env.hpp"

#include "web/wire/ascii.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace web {

namespace {

namespace ip = boost::asio::ip;

// Only A to Z change; other bytes, UTF-8 included, pass through whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty upper-case one still lets the
    // lower-case one apply.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// ParseIP reads an IPv4 or IPv6 literal (IPv6 possibly in brackets); an
// IPv4-mapped IPv6 address counts as the IPv4 address it carries.
std::optional<ip::address> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

std::vector<unsigned char> Bytes(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool PrefixMatches(const std::vector<unsigned char>& net, unsigned prefix,
                   const std::vector<unsigned char>& addr) {
  // IPv4 gives 4 bytes and IPv6 16, so the size check keeps the families apart. The prefix bound
  // keeps the loop inside both arrays; prefix 0 matches every address of the family.
  if (net.size() != addr.size() || prefix > net.size() * 8) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((net[bit / 8] & mask) != (addr[bit / 8] & mask)) return false;
  }
  return true;
}

// SplitHostPort splits "host:port" or "[v6]:port"; none when there is no port.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    // "[::1]:8080" gives "::1" and "8080". "[::1]" alone gives none, and the caller then passes it
    // whole to ParseIP, which strips the brackets.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{s.substr(1, end - 1), s.substr(end + 2)};
  }
  auto colon = s.find(':');
  // A second colon means a bare IPv6 literal such as "::1", which must not be cut at a colon.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig{Getenv("HTTP_PROXY", "http_proxy"), Getenv("NO_PROXY", "no_proxy")};
}

ProxySelector::ProxySelector(ProxyConfig config) {
  if (std::string_view text = TrimSpace(config.http_proxy); !text.empty()) {
    // A bare "host:port" is taken as an http proxy.
    std::string full(text);
    // Without this, "proxy:3128" would parse with "proxy" as its scheme.
    if (full.find("://") == std::string::npos) full = "http://" + full;
    auto parsed = boost::urls::parse_absolute_uri(full);
    if (!parsed) {
      // A bad setting is kept as text, not thrown; ProxyFor returns it only for a target that
      // would have needed the proxy.
      proxy_error_ = "invalid proxy address \"" + std::string(text) + "\": " +
                     parsed.error().message();
    } else if (Lower(parsed->scheme()) != "http") {
      proxy_error_ = "unsupported proxy scheme \"" + std::string(parsed->scheme()) + "\"";
    } else if (parsed->encoded_host().empty()) {
      proxy_error_ = "invalid proxy address \"" + std::string(text) + "\": no host";
    } else {
      // parsed only points into full, which ends with this block, so proxy_ takes its own copy.
      proxy_ = boost::urls::url(*parsed);
    }
  }

  std::string_view list = config.no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = Lower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      // "*" covers every host, so it replaces the entries read so far and the rest of the list is
      // skipped.
      exceptions_.assign(1, Exception{Exception::Kind::all, {}, {}, false, {}, 0});
      return;
    }
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIP(std::string_view(entry).substr(0, slash));
      std::string_view bits = std::string_view(entry).substr(slash + 1);
      unsigned prefix = 0;
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      // The number must fill the whole text after the slash: "8x" and an empty prefix are both
      // dropped.
      if (net && ec == std::errc() && end == bits.data() + bits.size() && !bits.empty()) {
        auto bytes = Bytes(*net);
        if (prefix <= bytes.size() * 8) {
          exceptions_.push_back(Exception{Exception::Kind::cidr, {}, {}, false, bytes, prefix});
        }
      }
      continue;  // a malformed range matches nothing
    }
    std::string host = entry, port;
    // When nothing splits off, host stays the whole entry and port stays empty, which Excepted
    // takes as any port.
    if (auto split = SplitHostPort(entry)) {
      host = std::string(split->first);
      port = std::string(split->second);
      if (host.empty()) continue;
    }
    if (auto a = ParseIP(host)) {
      exceptions_.push_back(Exception{Exception::Kind::ip, {}, port, false, Bytes(*a), 0});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com" and so covers subdomains only.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    bool match_self = host.front() != '.';
    // Every domain is stored with a leading dot, and match_self remembers whether the bare name
    // counts too. The dot makes the suffix test stop at a label: "example.com" does not cover
    // "badexample.com".
    if (match_self) host.insert(host.begin(), '.');
    exceptions_.push_back(Exception{Exception::Kind::domain, host, port, match_self, {}, 0});
  }
}

// host must already be in lower case, as ProxyFor passes it, since the entries were lowered when
// read and the comparison is exact.
bool ProxySelector::Excepted(std::string_view host, std::string_view port) const {
  auto address = ParseIP(host);
  std::vector<unsigned char> bytes;
  if (address) bytes = Bytes(*address);
  for (const auto& e : exceptions_) {
    bool port_ok = e.port.empty() || e.port == port;
    switch (e.kind) {
      case Exception::Kind::all:
        return true;
      case Exception::Kind::ip:
        if (address && e.address == bytes && port_ok) return true;
        break;
      case Exception::Kind::cidr:
        if (address && PrefixMatches(e.address, e.prefix, bytes)) return true;
        break;
      case Exception::Kind::domain: {
        // An address is never compared with a domain entry, so a numeric suffix cannot match part
        // of an IP.
        if (address || !port_ok) break;
        bool suffix = host.size() >= e.host.size() &&
                      host.substr(host.size() - e.host.size()) == e.host;
        if (suffix || (e.match_self && host == std::string_view(e.host).substr(1))) return true;
        break;
      }
    }
  }
  return false;
}

boost::system::result<std::optional<boost::urls::url>, std::string> ProxySelector::ProxyFor(
    boost::urls::url_view target) const {
  using Result = boost::system::result<std::optional<boost::urls::url>, std::string>;
  const Result direct(boost::system::in_place_value, std::nullopt);
  // With neither a proxy nor an error there is nothing to decide, so the target is not examined.
  if (!proxy_ && proxy_error_.empty()) return direct;
  std::string host = Lower(target.host_address());
  std::string port = target.has_port() && !target.port().empty() ? std::string(target.port())
                                                                   : std::string("80");
  // Loopback traffic never goes through a proxy.
  if (host == "localhost") return direct;
  if (auto a = ParseIP(host); a && a->is_loopback()) return direct;
  if (Excepted(host, port)) return direct;
  // The error comes after the loopback and NO_PROXY checks, so those targets still go direct when
  // the proxy setting is invalid.
  if (!proxy_) return Result(boost::system::in_place_error, proxy_error_);
  return Result(boost::system::in_place_value, *proxy_);
}

}  // namespace web
