// served_binary.cpp: the suite's run of the built binary.
#include "support/served_binary.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace testing_support {

// One child serves the whole suite, so its captured output carries over from test to test. That is
// why ExpectOneLine takes the text seen before.
void ServedBinaryTest::SetUpTestSuite() {
  port_ = FreePort();
  server_ = new ChildProcess({QUORREL_BINARY, "-i", "127.0.0.1", "-p", std::to_string(port_)});
  ASSERT_TRUE(WaitForPort(port_)) << server_->Stderr();
}

void ServedBinaryTest::TearDownTestSuite() {
  // The destructor kills and reaps the child; deleting a null pointer does nothing.
  delete server_;
  server_ = nullptr;
}

Parsed ServedBinaryTest::Call(const std::string& request) { return Parse(Exchange(port_, request)); }

std::string ServedBinaryTest::Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: quorrel\r\nConnection: close\r\n\r\n";
}

std::string ServedBinaryTest::Post(const std::string& target, const std::string& body,
                                   const std::string& more_headers) {
  // Each line in more_headers must bring its own CRLF, because Content-Length follows directly.
  return "POST " + target + " HTTP/1.1\r\nHost: quorrel\r\n" + more_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void ServedBinaryTest::ExpectOneLine(const std::string& before, const std::string& start,
                                     const std::string& cause) {
  ASSERT_TRUE(server_->WaitForStdout(start, std::chrono::seconds(5))) << server_->Stdout();
  // The line is written in one piece; give a second line a moment to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Captured output only grows, so cutting off the length of before leaves just the new text,
  // provided before came from this same child.
  std::string printed = server_->Stdout().substr(before.size());
  // Searching backwards from position 0 can match only at the very beginning.
  EXPECT_EQ(printed.rfind(start, 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find(cause), std::string::npos) << "printed: " << printed << "want: " << cause;
}

}  // namespace testing_support
