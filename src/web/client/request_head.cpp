// request_head.cpp: the request's checks, its route and its header text.
#include "web/client/request_head.hpp"

#include "web/wire/ascii.hpp"
#include "web/client/dial.hpp"

#include <cctype>

namespace web::detail {

namespace {

namespace beast = boost::beast;

// A field value may hold no control character but tab: a CR or LF would end
// the field early and let the rest pass for a field or request of its own.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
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

std::optional<std::string> PlanRoute(const ClientRequest& request, const TransportOptions& options,
                                     Route& route) {
  route.method = request.method.empty() ? "GET" : request.method;
  const boost::urls::url& url = request.url;
  if (!IsToken(route.method)) return "invalid method " + Quote(route.method);
  if (!EqualsFold(url.scheme(), "http")) {
    return "unsupported protocol scheme " + Quote(url.scheme());
  }
  if (url.encoded_host().empty()) return std::string("no Host in request URL");
  for (const auto& field : request.header) {
    if (!IsToken(field.name_string())) {
      return "invalid header field name " + Quote(field.name_string());
    }
    if (!IsFieldValue(field.value())) {
      return "invalid header field value for " + Quote(field.name_string());
    }
  }
  if (options.proxy) {
    auto chosen = options.proxy(url);
    if (!chosen) return chosen.error();
    if (*chosen) route.proxy = std::make_unique<boost::urls::url>(std::move(**chosen));
  }
  std::string host(url.host_address());
  std::string port = url.port().empty() ? std::string("80") : std::string(url.port());
  if (route.proxy) {
    route.dial_host = std::string(route.proxy->host_address());
    route.dial_port = route.proxy->port().empty() ? std::string("80") : std::string(route.proxy->port());
    route.key = "proxy " + HostPort(route.dial_host, route.dial_port);
  } else {
    route.key = host;
    for (char& c : route.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    route.key = HostPort(route.key, port);
    route.dial_host = std::move(host);
    route.dial_port = std::move(port);
  }
  return std::nullopt;
}

std::string RequestHead(const ClientRequest& request, const Route& route, Framing framing,
                        std::uint64_t length, bool ask_gzip, std::string_view user_agent,
                        bool& close_after) {
  const boost::urls::url& url = request.url;
  std::string head;
  head.reserve(256 + url.buffer().size());
  head += route.method;
  head += ' ';
  if (route.proxy) {
    head += "http://";
    head += url.encoded_host_and_port();
  }
  head += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  if (url.has_query()) {
    head += '?';
    head += url.encoded_query();
  }
  head += " HTTP/1.1\r\nHost: ";
  head += url.encoded_host_and_port();
  head += "\r\n";
  if (request.header.find(http::field::user_agent) == request.header.end()) {
    head += "User-Agent: ";
    head += user_agent;
    head += "\r\n";
  }
  if (framing == Framing::length) {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  } else if (framing == Framing::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (NeedsZeroLength(route.method)) {
    head += "Content-Length: 0\r\n";
  }
  close_after = false;
  for (const auto& field : request.header) {
    switch (field.name()) {
      case http::field::host:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::trailer:
        continue;  // the framing is ours alone
      case http::field::connection:
        close_after = close_after || HasToken(field.value(), "close");
        break;
      default:
        break;
    }
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  if (ask_gzip) head += "Accept-Encoding: gzip\r\n";
  if (route.proxy && route.proxy->has_userinfo()) {
    head += "Proxy-Authorization: Basic " +
            Base64(std::string(route.proxy->user()) + ":" + std::string(route.proxy->password())) +
            "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace web::detail
