// gzip_body_test.cpp: inflating gzip streams as they are read.
#include "web/client/gzip_body.hpp"

#include "support/fake_upstream.hpp"
#include "support/scripted_body.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

namespace asio = boost::asio;
using testing_support::Gzip;
using testing_support::RunCoroutine;
using testing_support::ScriptedBody;

// Decode feeds coded in pieces of `piece` bytes and reads into buffers of
// `out` bytes.
std::tuple<error_code, std::string> Decode(const std::string& coded, std::size_t piece,
                                           std::size_t out) {
  std::vector<ScriptedBody::Step> steps;
  for (std::size_t i = 0; i < coded.size(); i += piece) steps.push_back({coded.substr(i, piece)});
  GzipBody body(std::make_shared<ScriptedBody>(std::move(steps)));
  asio::io_context ioc;
  return RunCoroutine(ioc, [&]() -> asio::awaitable<std::tuple<error_code, std::string>> {
    std::string got;
    std::vector<char> buf(out);
    for (;;) {
      auto [ec, n] = co_await body.ReadSome(asio::buffer(buf));
      got.append(buf.data(), n);
      if (ec || n == 0) co_return std::tuple{ec, got};
    }
  });
}

std::string Text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "video " + std::to_string(i * 7919 % 1000) + ", ";
  s.resize(n);
  return s;
}

TEST(GzipBody, DecodesWhateverThePieceSizes) {
  const std::string big = Text(300000);
  struct Case {
    std::string name, coded, want;
    error_code error;
  } cases[] = {
      {"empty coded stream", "", "", {}},
      {"one member", Gzip("[{\"id\":1}]"), "[{\"id\":1}]", {}},
      {"empty member", Gzip(""), "", {}},
      {"large member", Gzip(big), big, {}},
      {"two members", Gzip("one,") + Gzip("two"), "one,two", {}},
      {"truncated", Gzip(big).substr(0, 1000), big, GzipError::truncated},
      {"header only", Gzip("abc").substr(0, 10), "abc", GzipError::truncated},
      {"not gzip", "plain text, not coded at all", "", GzipError::corrupt},
      {"garbage after a member", Gzip("abc") + "xyz!", "abc", GzipError::corrupt},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(65536)}) {
      for (std::size_t out : {std::size_t(1), std::size_t(4096)}) {
        if (c.coded.size() > 5000 && (piece == 1 || out == 1)) continue;  // slow, adds nothing
        SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) + ", reads of " +
                     std::to_string(out));
        auto [ec, got] = Decode(c.coded, piece, out);
        EXPECT_EQ(ec, c.error) << c.name << ": got " << ec.message();
        if (!c.error) {
          EXPECT_EQ(got.size(), c.want.size());
          EXPECT_TRUE(got == c.want) << c.name;
        } else {
          // What came before the damage may have been given; never more.
          EXPECT_LE(got.size(), c.want.size()) << c.name;
          EXPECT_TRUE(got == c.want.substr(0, got.size())) << c.name;
        }
      }
    }
  }
}

TEST(GzipBody, ErrorOfTheCodedStreamPassesThrough) {
  std::string coded = Gzip(Text(10000));
  GzipBody body(std::make_shared<ScriptedBody>(std::vector<ScriptedBody::Step>{
      {coded.substr(0, 100)}, {"", {}, {}, asio::error::connection_reset}}));
  asio::io_context ioc;
  auto [ec, got] = RunCoroutine(ioc, [&] { return testing_support::ReadAll(body); });
  EXPECT_EQ(ec, asio::error::connection_reset);
  // And the failure stays.
  auto [again, n] = RunCoroutine(ioc, [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    char buf[16];
    co_return co_await body.ReadSome(asio::buffer(buf));
  });
  EXPECT_EQ(again, asio::error::connection_reset);
  EXPECT_EQ(n, 0u);
}

TEST(GzipBody, ReadsNoMoreThanItNeedsToGiveBytes) {
  // A decoder that waited for the whole coded stream would break streaming.
  std::string first = Gzip("first part");
  auto coded = std::make_shared<ScriptedBody>(std::vector<ScriptedBody::Step>{
      {first}, {"", {}, [] { return false; }, {}}});  // then it would wait 5 s and fail
  GzipBody body(coded);
  asio::io_context ioc;
  auto [ec, n] = RunCoroutine(ioc, [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    char buf[64];
    co_return co_await body.ReadSome(asio::buffer(buf));
  });
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(coded->reads, 1);
}

}  // namespace
}  // namespace web
