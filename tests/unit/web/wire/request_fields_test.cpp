// request_fields_test.cpp: a request's fields keep their order, are found in any case,
// and refuse what Beast's fields could not hold, as Beast's did.
#include "web/wire/request_fields.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace web {
namespace {

// Handlers walk the fields in the order sent and look names up in any case,
// as they did over Beast's fields.
TEST(RequestFieldsTest, KeepsOrderTrimsAndFindsTheFirst) {
  Arena arena;
  RequestFields fields(&arena);
  fields.Add("Host", "box:8080");
  fields.Add("accept", " \t*/* \t");
  fields.Add("X-Own", "1");
  fields.Add("HOST", "other");
  ASSERT_EQ(fields.size(), 4u);
  const RequestFields::Field* f = fields.begin();
  EXPECT_EQ(f[0].name(), http::field::host);
  EXPECT_EQ(f[1].name(), http::field::accept);
  EXPECT_EQ(f[1].name_string(), "accept");
  EXPECT_EQ(f[1].value(), "*/*");
  EXPECT_EQ(f[2].name(), http::field::unknown);
  EXPECT_EQ(f[3].value(), "other");
  ASSERT_NE(fields.Find("hOsT"), nullptr);
  EXPECT_EQ(fields.Find("hOsT")->value(), "box:8080");
  EXPECT_EQ(fields.Find("x-own")->value(), "1");
  EXPECT_EQ(fields.Find("X-Other"), nullptr);
}

// Beast's fields refuse names and values past 65533 bytes; so must these,
// with the same text, or the server would answer what it used to refuse.
TEST(RequestFieldsTest, RefusesWhatBeastsFieldsCannotHold) {
  RequestFields fields;
  const std::string longest(65533, 'x'), longer(65534, 'x');
  EXPECT_NO_THROW(fields.Add(longest, "v"));
  EXPECT_NO_THROW(fields.Add("X-Long", longest));
  try {
    fields.Add(longer, "v");
    ADD_FAILURE() << "a name too long was kept";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "field name too large");
  }
  try {
    fields.Add("X-Long", longer);
    ADD_FAILURE() << "a value too long was kept";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "field value too large");
  }
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.begin()[1].value().size(), 65533u);
}

}  // namespace
}  // namespace web
