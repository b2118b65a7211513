// recorder.hpp: an in-memory ResponseWriter and Request maker for testing
// handlers without a socket.
#pragma once

#include "web/server/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Recorder keeps what a handler wrote: status, header and body.
class Recorder : public web::ResponseWriter {
 public:
  web::ResponseFields& Header() override { return header_; }
  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<web::error_code> Write(asio::const_buffer data) override {
    WriteHeader(200);
    body.append(static_cast<const char*>(data.data()), data.size());
    co_return web::error_code{};
  }
  asio::awaitable<web::error_code> Flush() override {
    WriteHeader(200);
    ++flushes;
    co_return web::error_code{};
  }

  unsigned status() const { return status_ == 0 ? 200 : status_; }
  std::string header(std::string_view name) const {
    const auto* field = header_.Find(name);
    return field == nullptr ? std::string() : std::string(field->value());
  }
  bool has_header(std::string_view name) const { return header_.Find(name) != nullptr; }

  std::string body;
  int flushes = 0;

 private:
  web::ResponseFields header_;
  unsigned status_ = 0;
};

// StringBodyReader serves a fixed text as a request body stream.
class StringBodyReader : public web::BodyReader {
 public:
  explicit StringBodyReader(std::string data, bool no_body = false)
      : data_(std::move(data)), no_body_(no_body) {}
  asio::awaitable<std::tuple<web::error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override {
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return std::tuple{web::error_code{}, n};
  }
  bool NoBody() const override { return no_body_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool no_body_;
};

// TestRequest is a Request together with the storage it points to, which
// stays in place when the TestRequest moves.
struct TestRequest {
  struct Storage {
    web::RequestFields fields;
    std::string method, target, decoded_path;
  };
  web::Request request;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>();
};

// MakeRequest builds the Request the server would hand a handler for this
// method and target. The target must parse.
TestRequest MakeRequest(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = {});

// Run drives a handler to its end on a private io_context.
void RunHandler(const web::Handler& handler, web::ResponseWriter& w, const web::Request& r);

}  // namespace testing_support
