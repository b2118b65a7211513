// proxy_env.hpp: choosing a proxy for an http URL from the environment's
// HTTP_PROXY and NO_PROXY (or their lower-case forms).
#pragma once

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// ProxyConfig holds the proxy settings as read, before any URL is looked at.
struct ProxyConfig {
  std::string http_proxy;  // HTTP_PROXY, else http_proxy
  std::string no_proxy;    // NO_PROXY, else no_proxy

  // FromEnvironment reads the variables now (the upper-case name wins when
  // both are set and non-empty).
  static ProxyConfig FromEnvironment();
};

// ProxySelector responses which proxy, if any, an http URL goes through.
class ProxySelector {
 public:
  explicit ProxySelector(ProxyConfig config);

  // ProxyFor gives the proxy's URL for target, or none to connect directly:
  // when no proxy is set, when target's host is "localhost" or a loopback
  // address, or when NO_PROXY names it. An HTTP_PROXY that cannot be used
  // (unparsable, or a scheme other than http) is an error whose text says
  // why.
  boost::system::result<std::optional<boost::urls::url>, std::string> ProxyFor(
      boost::urls::url_view target) const;

 private:
  struct Exception {
    enum class Kind { all, ip, cidr, domain } kind;
    std::string host;  // lower case; for domains with a leading "."
    std::string port;  // empty: any port
    bool match_self = false;  // a domain entry also matches the name itself
    std::vector<unsigned char> address;  // ip and cidr
    unsigned prefix = 0;                 // cidr
  };
  bool Excepted(std::string_view host, std::string_view port) const;

  std::optional<boost::urls::url> proxy_;  // none: no proxy, or proxy_error_
  std::string proxy_error_;  // why the HTTP_PROXY given cannot be used
  std::vector<Exception> exceptions_;
};

}  // namespace web
