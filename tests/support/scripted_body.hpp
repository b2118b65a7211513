// scripted_body.hpp: request body streams for client and relay tests: pieces
// that come slowly, wait for a condition, or break off; and helpers to run a
// coroutine to its end and to read a body whole.
#pragma once

#include "web/server/handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// ScriptedBody yields its steps' bytes one step per read (split when a
// buffer is smaller). Before a step it sleeps for delay and then waits, for
// up to 5 s, until `until` holds; a step that times out, or has an error,
// breaks the stream off with that error.
class ScriptedBody : public web::BodyReader {
 public:
  struct Step {
    std::string bytes = {};
    std::chrono::milliseconds delay{0};
    std::function<bool()> until = {};
    web::error_code error = {};
  };
  explicit ScriptedBody(std::vector<Step> steps) : steps_(std::move(steps)) {}

  boost::asio::awaitable<std::tuple<web::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) override {
    namespace asio = boost::asio;
    ++reads;
    if (index_ == steps_.size()) co_return std::tuple{web::error_code{}, std::size_t{0}};
    Step& step = steps_[index_];
    if (offset_ == 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (step.delay.count() > 0) {
        timer.expires_after(step.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (step.until && !step.until()) {
        if (std::chrono::steady_clock::now() > deadline) {
          timed_out = true;
          co_return std::tuple{web::error_code(asio::error::timed_out), std::size_t{0}};
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (step.error) co_return std::tuple{step.error, std::size_t{0}};
    }
    std::size_t n = std::min(buffer.size(), step.bytes.size() - offset_);
    if (n > 0) std::memcpy(buffer.data(), step.bytes.data() + offset_, n);
    offset_ += n;
    if (offset_ == step.bytes.size()) {
      ++index_;
      offset_ = 0;
    }
    if (n == 0) co_return co_await ReadSome(buffer);  // an empty step: go on
    co_return std::tuple{web::error_code{}, n};
  }

  int reads = 0;
  bool timed_out = false;

 private:
  std::vector<Step> steps_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// ReadAll reads a body stream to its end; the error is the one that ended it.
inline boost::asio::awaitable<std::tuple<web::error_code, std::string>> ReadAll(
    web::BodyReader& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await body.ReadSome(boost::asio::buffer(buf));
    out.append(buf, n);
    if (ec || n == 0) co_return std::tuple{ec, out};
  }
}

// RunCoroutine runs make() on ioc until it and all its work end, and gives
// its result (or throws its exception).
template <typename Make>
auto RunCoroutine(boost::asio::io_context& ioc, Make make) {
  auto future = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  return future.get();
}

}  // namespace testing_support
