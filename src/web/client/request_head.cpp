// request_head.cpp: the request's checks, its route and its header text.
#include "web/client/request_head.hpp"

#include "web/wire/ascii.hpp"
#include "web/wire/head_text.hpp"
#include "web/client/dial.hpp"

#include <cctype>
#include <charconv>

namespace web::detail {

namespace {

namespace beast = boost::beast;
using namespace std::string_view_literals;

// A field value may hold no control character but tab: a CR or LF would end
// the field early and let the rest pass for a field or request of its own.
// Every request's every value is checked: a table, and no branch per byte.
constexpr auto kControlBytes = [] {
  struct Table {
    bool is[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.is[c] = c != '\t';
  t.is[0x7f] = true;
  return t;
}();

bool IsFieldValue(std::string_view s) {
  bool control = false;
  for (unsigned char c : s) control |= kControlBytes.is[c];
  return !control;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// HasToken tells whether a comma-separated field value lists token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (EqualsFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool NeedsZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

bool ProbesFirstByte(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"}) {
    if (method == m) return true;
  }
  return false;
}

bool Idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

namespace {

// PlanDestination finds where a URL with an http scheme and a host leads.
std::optional<std::string> PlanDestination(const boost::urls::url& url,
                                           const TransportOptions& options, Destination& to) {
  to.proxy.reset();
  if (options.proxy) {
    auto chosen = options.proxy(url);
    if (!chosen) return chosen.error();
    if (*chosen) to.proxy = std::make_unique<boost::urls::url>(std::move(**chosen));
  }
  if (to.proxy) {
    to.dial_host = std::string(to.proxy->host_address());
    to.dial_port = to.proxy->port().empty() ? std::string("80") : std::string(to.proxy->port());
    to.key = "proxy " + HostPort(to.dial_host, to.dial_port);
  } else {
    to.dial_host = std::string(url.host_address());
    to.dial_port = url.port().empty() ? std::string("80") : std::string(url.port());
    std::string host = to.dial_host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    to.key = HostPort(host, to.dial_port);
  }
  to.host_lines = " HTTP/1.1\r\nHost: ";
  to.host_lines += url.encoded_host_and_port();
  to.host_lines += "\r\n";
  to.host_lines_size = to.host_lines.size();
  to.host_lines += "User-Agent: ";
  to.host_lines += options.user_agent;
  to.host_lines += "\r\n";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PlanRoute(const ClientRequest& request, const TransportOptions& options,
                                     std::uint64_t transport, const Planned& planned, Route& route) {
  route.method = request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  const boost::urls::url& url = request.URL();
  if (!IsToken(route.method)) return "invalid method " + Quote(route.method);
  if (!EqualsFold(url.scheme(), "http")) {
    return "unsupported protocol scheme " + Quote(url.scheme());
  }
  if (url.encoded_host().empty()) return std::string("no Host in request URL");
  for (const auto& field : request.header) {
    // A known field's name is Beast's own name for it, in any case (Beast
    // holds its fields to that), and each of those is a token: only the
    // names of unknown fields need the check.
    if (field.name() == http::field::unknown && !IsToken(field.name_string())) {
      return "invalid header field name " + Quote(field.name_string());
    }
    if (!IsFieldValue(field.value())) {
      return "invalid header field value for " + Quote(field.name_string());
    }
  }
  std::string_view authority = url.encoded_host_and_port();
  if (planned.to && authority == planned.authority) {
    route.to = planned.to;
    return std::nullopt;
  }
  // The last destination planned on this thread, for its transport.
  // A route shares it: the next planned may replace it while this one's
  // exchange runs.
  struct Last {
    std::uint64_t transport = 0;
    std::string authority;  // the URL's host and port as written, the cache's key
    std::shared_ptr<const Destination> to;
  };
  thread_local Last last;
  if (last.transport != transport || last.authority != authority) {
    last.transport = 0;  // no entry while it changes
    auto made = Plan(url, options);
    if (!made) return std::move(made.error());
    last.to = std::move(made->to);
    last.authority = std::move(made->authority);
    last.transport = transport;
  }
  route.to = last.to;
  return std::nullopt;
}

boost::system::result<Planned, std::string> Plan(const boost::urls::url& url,
                                                 const TransportOptions& options) {
  auto to = std::make_shared<Destination>();
  if (auto refused = PlanDestination(url, options, *to)) {
    return {boost::system::in_place_error, std::move(*refused)};
  }
  return Planned{std::string(url.encoded_host_and_port()), std::move(to)};
}

ArenaString RequestHead(const ClientRequest& request, const Route& route, Framing framing,
                        std::uint64_t length, bool ask_gzip, bool& close_after) {
  const boost::urls::url& url = request.URL();
  const Destination& to = *route.to;
  const std::string_view path =
      url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  const bool has_query = url.has_query();
  const std::string_view query =
      has_query ? std::string_view(url.encoded_query()) : std::string_view();
  // The destination's lines: it is planned for this URL's host and port
  // and this transport's user agent.
  const std::string_view host_lines =
      request.header.Has(http::field::user_agent)
          ? std::string_view(to.host_lines.data(), to.host_lines_size)
          : std::string_view(to.host_lines);
  char digits[24];
  std::size_t digit_count = 0;
  if (framing == Framing::length) {
    digit_count = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, length).ptr - digits);
  }
  const std::string_view length_digits(digits, digit_count);
  const bool proxy_login = to.proxy && to.proxy->has_userinfo();
  const std::string login =
      proxy_login ? Base64(std::string(to.proxy->user()) + ":" + std::string(to.proxy->password()))
                  : std::string();
  close_after = false;

  // The header's pieces in order, given once to be counted and once to be
  // written: the text is written in one piece of the size it needs.
  auto pieces = [&](auto&& put) {
    put(route.method);
    put(" "sv);
    if (to.proxy) {
      put("http://"sv);
      put(url.encoded_host_and_port());
    }
    put(path);
    if (has_query) {
      put("?"sv);
      put(query);
    }
    put(host_lines);
    if (framing == Framing::length) {
      put("Content-Length: "sv);
      put(length_digits);
      put("\r\n"sv);
    } else if (framing == Framing::chunked) {
      put("Transfer-Encoding: chunked\r\n"sv);
    } else if (NeedsZeroLength(route.method)) {
      put("Content-Length: 0\r\n"sv);
    }
    for (const auto& field : request.header) {
      switch (field.name()) {
        case http::field::host:
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::trailer:
          continue;  // the framing is ours alone
        default:
          break;
      }
      put(field.name_string());
      put(": "sv);
      put(field.value());
      put("\r\n"sv);
    }
    if (ask_gzip) put("Accept-Encoding: gzip\r\n"sv);
    if (proxy_login) {
      put("Proxy-Authorization: Basic "sv);
      put(login);
      put("\r\n"sv);
    }
    put("\r\n"sv);
  };
  for (const auto& field : request.header) {
    if (field.name() == http::field::connection) {
      close_after = close_after || HasToken(field.value(), "close");
    }
  }
  ArenaString head{ArenaAllocator<char>(request.arena)};
  WriteInOnePiece(head, pieces);
  return head;
}

}  // namespace web::detail
