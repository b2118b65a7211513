/*
 * Builds requests in memory and runs handlers on the calling thread, with no server or socket.
 */
#include "support/recorder.hpp"

#include "web/wire/url_path.hpp"

#include <stdexcept>

namespace testing_support {

TestRequest MakeRequest(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
  TestRequest t;
  auto& s = *t.storage;
  s.method = std::move(method);
  s.target = std::move(target);
  // The target is parsed from its place in storage, not from the argument, because the request
  // points into storage and must stay valid after this returns.
  auto parsed = web::ParseTarget(s.target, s.decoded_path);
  if (!parsed) throw std::invalid_argument("bad target: " + s.target);
  for (auto& [k, v] : headers) s.fields.Add(k, v);
  t.request.method = s.method;
  t.request.target = s.target;
  t.request.path = parsed->path;
  t.request.raw_path = parsed->raw_path;
  t.request.raw_query = parsed->raw_query;
  // As the server marks it.
  if (parsed->clean) t.request.clean_path = parsed->path;
  t.request.header = &s.fields;
  bool no_body = body.empty();
  t.request.body = std::make_shared<StringBodyReader>(std::move(body), no_body);
  return t;
}

void RunHandler(const web::Handler& handler, web::ResponseWriter& w, const web::Request& r) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(w, r), asio::use_future);
  // run returns once the handler and its other work on ioc have ended; get then rethrows what the
  // handler threw.
  ioc.run();
  done.get();
}

}  // namespace testing_support
