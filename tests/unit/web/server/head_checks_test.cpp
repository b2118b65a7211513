// head_checks_test.cpp: the faults the server answers itself for a request
// head, before Beast parses it and after, one row per rule, and the heads
// that pass.
#include "web/server/head_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <string>

namespace web {
namespace {

// Feeds hand-written request heads and error codes to the checks that decide whether a request
// gets a fault, and compares each outcome with a table row. Raw bytes go through HeadScanner and
// then ScanFault, which tell where a head ends or why it is refused. Heads that Beast has parsed
// go through FindFramingFields, whose result CheckHead judges together with the parser. Bare error
// codes go to ParseFault. An absent fault is compared as an empty status, and rows that parse or
// scan build their own parser or scanner, so nothing carries over between them.
struct Case {
  std::string name, head;
  std::string status, detail;  // none: the head passes
};

TEST(CheckHeadTest, EachRuleHasItsFault) {
  // Left open, without the blank line, so that a row can append its own fields and end the head
  // itself. It already meets the Host rule for HTTP/1.1, so a fault in such a row comes from the
  // appended framing field.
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
    // Without a body limit the parser cannot refuse a head for the length it declares, which
    // leaves that verdict to CheckHead.
    parser.body_limit(boost::none);
    error_code ec;
    parser.put(asio::buffer(c.head), ec);
    ASSERT_TRUE(!ec || ec == http::error::need_more) << ec.message() << " for " << c.head;
    // CheckHead judges parsed fields, so a head that Beast itself refuses or finds unfinished ends
    // the test here. The lengths 0 and 0000 must therefore pass Beast and be told apart by
    // spelling, not by number.
    ASSERT_TRUE(parser.is_header_done()) << c.head;
    const auto fault = CheckHead(parser, FindFramingFields(parser.fields()));
    EXPECT_EQ(fault ? std::string(fault->status) : "", c.status) << c.head;
    EXPECT_EQ(fault ? std::string(fault->detail) : "", c.detail) << c.head;
  }
}

// Host and Transfer-Encoding are counted because the kept value alone hides a repeat: here the
// value is gzip, and only the count of 2 shows that chunked followed. The second Expect must not
// replace the first.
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

// Verdict is ScanFault's fault for what a scanner found, "more" while it
// wants more bytes, "whole N" for a head of N bytes without a fault.
std::string Verdict(const std::optional<HeadRead>& read) {
  if (!read) return "more";
  // A fault without a detail still gets the separator, which is why the 431 rows expect text
  // ending in a colon and a space.
  if (auto fault = ScanFault(*read)) return std::string(fault->status) + ": " + std::string(fault->detail);
  return "whole " + std::to_string(read->length);
}

TEST(HeadScannerTest, FindsTheWholeHeadOrItsFaultWhereverTheReadsSplitIt) {
  const std::string big(kHeaderLimit, 'a');
  const struct {
    std::string name, bytes, want;
  } cases[] = {
      {"a whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\nnext", "whole 27"},
      {"bare LFs end it too, for Beast to refuse", "GET / HTTP/1.1\nHost: x\n\n", "whole 24"},
      {"empty lines before it are skipped", "\r\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "whole 27"},
      {"not yet whole", "GET / HTTP/1.1\r\nHost: x\r\n", "more"},
      {"a bare CR before the request line", "\rGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "400 Bad Request: bare CR in request header"},
      {"a bare CR opening a line", "GET / HTTP/1.1\r\n\rHost: x\r\n\r\n",
       "400 Bad Request: bare CR in request header"},
      {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\nHost: x\r\n\r\n",
       "400 Bad Request: folded header line"},
      {"a tab folding a line", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", "400 Bad Request: folded header line"},
      {"over the limit", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", "431 Request Header Fields Too Large: "},
      {"over the limit, not yet whole", "GET / HTTP/1.1\r\nX: " + big,
       "431 Request Header Fields Too Large: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole in one read, then split in two at every point (but the large ones).
    const std::size_t splits = c.bytes.size() > 1000 ? 1 : c.bytes.size();
    for (std::size_t at = c.bytes.size(); at >= c.bytes.size() + 1 - splits && at > 0; --at) {
      // Both pieces pass through one buffer and one scanner, as two reads on a connection would.
      // The buffer may move its bytes when prepare needs more room, so a scanner's memory between
      // calls has to survive that.
      boost::beast::flat_buffer buffer;
      HeadScanner scanner;
      auto put = [&buffer](std::string_view piece) {
        buffer.commit(asio::buffer_copy(buffer.prepare(piece.size()), asio::buffer(piece)));
      };
      put(std::string_view(c.bytes).substr(0, at));
      auto read = scanner.Scan(buffer);
      // The first piece may already settle it: 29 of the 31 bytes of "a whole head" contain its
      // full 27. Otherwise the scanner must resume and reach the same verdict.
      if (!read && at < c.bytes.size()) {
        put(std::string_view(c.bytes).substr(at));
        read = scanner.Scan(buffer);
      }
      EXPECT_EQ(Verdict(read), c.want) << "split at " << at;
    }
  }
}

TEST(ParseFaultTest, APeerThatWentAwayGetsNoResponse) {
  const struct {
    std::string name;
    error_code ec;
    std::string want;  // the status, "" for none
  } cases[] = {
      {"header over the limit", http::error::header_limit, "431 Request Header Fields Too Large"},
      {"bad version", http::error::bad_version, "400 Bad Request"},
      {"bad field", http::error::bad_field, "400 Bad Request"},
      {"closed before a byte", http::error::end_of_stream, ""},
      {"closed inside the head", http::error::partial_message, ""},
      {"reset", asio::error::connection_reset, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = ParseFault(c.ec);
    EXPECT_EQ(fault ? std::string(fault->status) : "", c.want);
  }
}

}  // namespace
}  // namespace web
