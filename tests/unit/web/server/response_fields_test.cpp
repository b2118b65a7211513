// response_fields_test.cpp: an answer's fields are set, replaced and erased
// as Beast's fields were, in the order the header is written.
#include "web/server/response_fields.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace web {
namespace {

// Writes the fields out in iteration order with the spelling each one holds, so one comparison
// covers order, spelling and values.
std::vector<std::string> Lines(const ResponseFields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  return out;
}

// A set removes the old field and appends the new one. After three calls the order is
// Content-Type, X-Own, Content-Length; setting "content-type" moves it behind the length, and
// "x-OWN" then goes behind that.
TEST(ResponseFieldsTest, SetReplacesEveryFieldOfTheNameAtTheEnd) {
  Arena arena;
  ResponseFields fields(&arena);
  fields.set(http::field::content_type, "text/plain");
  fields.set("X-Own", " one\t");
  fields.set(http::field::content_length, "3");
  fields.set("content-type", "text/html");  // a known name, spelled otherwise
  fields.set("x-OWN", "two");               // an unknown one, in another case
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 3", "content-type: text/html",
                                                     "x-OWN: two"}));
  // Although set by a lower-case string, the field is still recognised as the known one, and so
  // can be erased by its enum value below.
  EXPECT_EQ(fields.begin()[1].name(), http::field::content_type);
  EXPECT_EQ(fields.Find("X-own")->value(), "two");
  // The return value is the number of fields removed: 1 here, then 0, as erasing an absent field
  // is no error.
  EXPECT_EQ(fields.erase(http::field::content_type), 1u);
  EXPECT_EQ(fields.erase(http::field::content_type), 0u);
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 3", "x-OWN: two"}));
  fields.clear();
  EXPECT_TRUE(fields.empty());
}

TEST(ResponseFieldsTest, ALiteralValueReplacesAndIsReplacedAsAnyOther) {
  Arena arena;
  ResponseFields fields(&arena);
  fields.set(http::field::content_type, " text/plain ");
  fields.set(http::field::content_length, "3");
  fields.set(http::field::content_type, ResponseFields::Literal("application/json"));
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 3", "Content-Type: application/json"}));
  EXPECT_EQ(fields.begin()[1].name(), http::field::content_type);
  fields.set("content-type", "text/html");
  // Literal and ordinary values replace each other in both directions, and the replaced field
  // moves to the end either way.
  fields.set(http::field::content_length, ResponseFields::Literal("4"));
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"content-type: text/html", "Content-Length: 4"}));
  // Fields outlive what they were set from.
  {
    std::string value = "  text/css\t", name = "X-Own";
    fields.set(http::field::content_type, value);
    fields.set(name, value);
    // Overwriting with the same number of characters changes the strings in place. Had a field
    // kept only a view of them, its text would now read as x or y. The blanks around the value are
    // also gone from what was stored.
    value.assign(value.size(), 'x');
    name.assign(name.size(), 'y');
  }
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 4", "Content-Type: text/css",
                                                     "X-Own: text/css"}));
}

// The boundary lies between 65533 characters, which are kept, and 65534, which throw.
TEST(ResponseFieldsTest, RefusesAValueTooLongForBeastsFields) {
  ResponseFields fields;
  EXPECT_NO_THROW(fields.set("X-Long", std::string(65533, 'x')));
  try {
    fields.set("X-Long", std::string(65534, 'x'));
    ADD_FAILURE() << "a value too long was kept";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "field value too large");
  }
  // The refused set must leave the earlier field as it was, so the length has to be checked before
  // the old field is removed.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.begin()->value().size(), 65533u);
}

}  // namespace
}  // namespace web
