// exchange.hpp: round trips through a Transport as tests make them: a
// request from a method and URL, its outcome with the body read whole, an
// event loop of a thread of its own, as each of the server's loops is, and a
// browser connection's slot on it.
#pragma once

#include "support/fake_upstream.hpp"
#include "support/scripted_body.hpp"
#include "web/client/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

namespace testing_support {

// Fetched is a round trip's outcome with the body read whole.
struct Fetched {
  bool ok = false;
  web::RoundTripError error;
  unsigned status = 0;
  web::FieldList header;
  std::string body;
  web::error_code body_error;
};

inline boost::asio::awaitable<Fetched> Fetch(web::Transport& transport, web::ClientRequest request,
                                             bool ask_gzip = false) {
  Fetched f;
  auto answer = co_await transport.RoundTrip(request, ask_gzip);
  if (!answer) {
    f.error = answer.error();
    co_return f;
  }
  f.ok = true;
  f.status = answer->status;
  f.header = answer->header;
  std::tie(f.body_error, f.body) = co_await ReadAll(*answer->body);
  answer->Close();
  co_return f;
}

// FetchNow makes one round trip on a loop of its own, which ends with it.
inline Fetched FetchNow(web::Transport& transport, web::ClientRequest request, bool ask_gzip = false) {
  boost::asio::io_context ioc;
  return RunCoroutine(ioc, [&] { return Fetch(transport, std::move(request), ask_gzip); });
}

inline web::ClientRequest Make(std::string method, const std::string& url,
                               std::shared_ptr<web::BodyReader> body = nullptr) {
  web::ClientRequest r;
  r.method = std::move(method);
  r.url = std::make_shared<const boost::urls::url>(url);
  r.body = std::move(body);
  return r;
}

// Loop is an event loop run by a thread of its own until it is destroyed.
class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  boost::asio::io_context& context() { return ioc_; }
  // Start runs a fetch on this loop; the future gives its outcome.
  std::future<Fetched> Start(web::Transport& transport, web::ClientRequest request) {
    return boost::asio::co_spawn(ioc_, Fetch(transport, std::move(request)), boost::asio::use_future);
  }
  // FetchHere runs a fetch on this loop and waits for its outcome.
  Fetched FetchHere(web::Transport& transport, web::ClientRequest request) {
    return Start(transport, std::move(request)).get();
  }
  // Run runs f on this loop and waits for it.
  void Run(std::function<void()> f) {
    boost::asio::post(ioc_, boost::asio::use_future(std::move(f))).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// BrowserConnection is a browser connection's slot on one loop, as the
// server keeps it: used and destroyed on that loop only. Its requests are
// held for it.
class BrowserConnection {
 public:
  explicit BrowserConnection(Loop& loop) : loop_(loop) {}
  ~BrowserConnection() { Close(); }
  std::future<Fetched> Start(web::Transport& transport, web::ClientRequest request) {
    request.hold = &slot_;
    return loop_.Start(transport, std::move(request));
  }
  Fetched Get(web::Transport& transport, const std::string& url) {
    return Start(transport, Make("GET", url)).get();
  }
  // Repeat sends n requests one after another, each as the answer before
  // it ends; the future gives how many were answered.
  std::future<int> Repeat(web::Transport& transport, std::string url, int n) {
    return boost::asio::co_spawn(loop_.context(), [this, &transport, url, n]() -> boost::asio::awaitable<int> {
      int answered = 0;
      for (int i = 0; i < n; ++i) {
        auto request = Make("GET", url);
        request.hold = &slot_;
        answered += (co_await Fetch(transport, request)).ok;
      }
      co_return answered;
    }, boost::asio::use_future);
  }
  // Close ends the browser connection: its slot goes, on its loop.
  void Close() {
    loop_.Run([this] { slot_.reset(); });
  }

 private:
  Loop& loop_;
  web::ConnectionSlot slot_;
};

// AnswerOK answers every request with 200 and "ok".
inline void AnswerOK(const RecordedRequest&, UpstreamConnection& c) { c.Write(Answer(200, "ok")); }

}  // namespace testing_support
