#include "support/recorder.hpp"

#include "web/wire/url_path.hpp"

#include <stdexcept>

namespace testing_support {

TestRequest MakeRequest(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
  TestRequest t;
  auto parsed = web::ParseTarget(target);
  if (!parsed) throw std::invalid_argument("bad target: " + target);
  for (auto& [k, v] : headers) t.fields->insert(k, v);
  t.request.method = std::move(method);
  t.request.target = std::move(target);
  t.request.path = parsed->path;
  t.request.raw_path = parsed->raw_path;
  t.request.raw_query = parsed->raw_query;
  t.request.header = t.fields.get();
  bool no_body = body.empty();
  t.request.body = std::make_shared<StringBodyReader>(std::move(body), no_body);
  return t;
}

void RunHandler(const web::Handler& handler, web::ResponseWriter& w, const web::Request& r) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(w, r), asio::use_future);
  ioc.run();
  done.get();
}

}  // namespace testing_support
