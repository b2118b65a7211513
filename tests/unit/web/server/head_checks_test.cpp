// head_checks_test.cpp: the faults the server answers itself for a head Beast
// has parsed, one row per rule, and the heads that pass.
#include "web/server/head_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

struct Case {
  std::string name, head;
  std::string status, detail;  // none: the head passes
};

TEST(CheckHeadTest, EachRuleHasItsFault) {
  const std::string h11 = "POST / HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"HTTP/1.1 with a Host", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", ""},
      {"HTTP/1.0 without a Host", "GET / HTTP/1.0\r\n\r\n", "", ""},
      {"HTTP/1.1 without a Host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request",
       "missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400 Bad Request",
       "too many Host headers"},
      {"two Hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", "400 Bad Request",
       "too many Host headers"},
      {"one length", h11 + "Content-Length: 5\r\n\r\n", "", ""},
      {"a length repeated alike", h11 + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", "", ""},
      {"a length listed twice alike", h11 + "Content-Length: 5, 5\r\n\r\n", "", ""},
      {"lengths spelled apart", h11 + "Content-Length: 0\r\nContent-Length: 0000\r\n\r\n",
       "400 Bad Request", "differing Content-Length values"},
      {"a lone chunked", h11 + "Transfer-Encoding: chunked\r\n\r\n", "", ""},
      {"chunked in another case", h11 + "Transfer-Encoding: ChunKed\r\n\r\n", "", ""},
      {"transfer coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request", "transfer encoding in HTTP/1.0"},
      {"gzip then chunked", h11 + "Transfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented",
       "unsupported transfer encoding"},
      {"two transfer-coding fields",
       h11 + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "501 Not Implemented",
       "unsupported transfer encoding"},
      {"identity", h11 + "Transfer-Encoding: identity\r\n\r\n", "501 Not Implemented",
       "unsupported transfer encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    RequestParser parser(arena);
    parser.body_limit(boost::none);
    error_code ec;
    parser.put(asio::buffer(c.head), ec);
    ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message() << " for " << c.head;
    ASSERT_TRUE(parser.is_header_done()) << c.head;
    const auto fault = CheckHead(parser, FindFramingFields(parser.fields()));
    EXPECT_EQ(fault ? std::string(fault->status) : "", c.status) << c.head;
    EXPECT_EQ(fault ? std::string(fault->detail) : "", c.detail) << c.head;
  }
}

TEST(FindFramingFieldsTest, CountsHostsAndTransferCodingsAndKeepsTheFirstValues) {
  Arena arena;
  RequestParser parser(arena);
  error_code ec;
  const std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: gzip\r\n"
      "Host: b\r\nExpect: other\r\nTransfer-Encoding: chunked\r\n\r\n";
  parser.put(asio::buffer(head), ec);
  ASSERT_TRUE(parser.is_header_done()) << ec.message();
  const FramingFields found = FindFramingFields(parser.fields());
  EXPECT_EQ(found.hosts, 2u);
  EXPECT_EQ(found.transfer_encodings, 2u);
  EXPECT_EQ(found.transfer_encoding, "gzip");
  EXPECT_EQ(found.expect, "100-continue");
}

}  // namespace
}  // namespace web
