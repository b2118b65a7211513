// served_binary.hpp: a GoogleTest fixture whose suite shares one run of the
// built binary, serving on 127.0.0.1 at a free port, with the calls and
// checks its tests make against it.
#pragma once

#include "support/loopback.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

class ServedBinaryTest : public ::testing::Test {
 public:
  // Get and Post are requests that close their connection after the response.
  static std::string Get(const std::string& target);
  static std::string Post(const std::string& target, const std::string& body,
                          const std::string& more_headers = "");

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Call sends one request on a fresh connection and gives the parsed response.
  static Parsed Call(const std::string& request);
  // ExpectOneLine checks that exactly one line was printed on standard output
  // since it held before, starting with start and holding cause.
  static void ExpectOneLine(const std::string& before, const std::string& start,
                            const std::string& cause);

  static inline unsigned short port_ = 0;
  static inline ChildProcess* server_ = nullptr;
};

}  // namespace testing_support
