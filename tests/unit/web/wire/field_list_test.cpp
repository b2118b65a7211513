// field_list_test.cpp: a message's fields are set, replaced and erased as
// Beast's fields were, in the order the header is written, and copied.
#include "web/wire/field_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace web {
namespace {

// Renders the list in iteration order with each name as stored, so a single comparison checks
// order, spelling and trimming together.
std::vector<std::string> Lines(const FieldList& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  return out;
}

TEST(FieldListTest, SetReplacesEveryFieldOfTheNameAtTheEnd) {
  Arena arena;
  FieldList fields(&arena);
  fields.set(http::field::content_type, "text/plain");
  fields.set("X-Own", " one\t");
  fields.set(http::field::content_length, "3");
  fields.set("content-type", "text/html");  // a known name, spelled otherwise
  fields.set("x-OWN", "two");               // an unknown one, in another case
  // Content-Type was set first, but setting it again as "content-type" dropped the old entry and
  // added the new one at the end, leaving Content-Length in front. The spelling kept is that of
  // the last call.
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 3", "content-type: text/html",
                                                     "x-OWN: two"}));
  // A name given as text still resolves to its enum value, which is what lets the erase below find
  // it by enum.
  EXPECT_EQ(fields.begin()[1].name(), http::field::content_type);
  EXPECT_EQ(fields.Find("X-own")->value(), "two");
  EXPECT_EQ(fields.erase(http::field::content_type), 1u);
  EXPECT_EQ(fields.erase(http::field::content_type), 0u);
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 3", "x-OWN: two"}));
  fields.clear();
  EXPECT_TRUE(fields.empty());
}

TEST(FieldListTest, ALiteralValueReplacesAndIsReplacedAsAnyOther) {
  Arena arena;
  FieldList fields(&arena);
  fields.set(http::field::content_type, " text/plain ");
  fields.set(http::field::content_length, "3");
  // A literal follows the same rule as other values: the old entry goes and the new one lands
  // last, under the enum's standard spelling.
  fields.set(http::field::content_type, FieldList::Literal("application/json"));
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 3", "Content-Type: application/json"}));
  EXPECT_EQ(fields.begin()[1].name(), http::field::content_type);
  fields.set("content-type", "text/html");
  fields.set(http::field::content_length, FieldList::Literal("4"));
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"content-type: text/html", "Content-Length: 4"}));
  // Fields outlive what they were set from.
  {
    std::string value = "  text/css\t", name = "X-Own";
    fields.set(http::field::content_type, value);
    fields.set(name, value);
    // Overwriting at the same length, while both strings are alive, makes a field that merely
    // pointed into them show x's or y's.
    value.assign(value.size(), 'x');
    name.assign(name.size(), 'y');
  }
  EXPECT_EQ(Lines(fields), (std::vector<std::string>{"Content-Length: 4", "Content-Type: text/css",
                                                     "X-Own: text/css"}));
}

TEST(FieldListTest, RefusesAValueTooLongForBeastsFields) {
  FieldList fields;
  EXPECT_NO_THROW(fields.set("X-Long", std::string(65533, 'x')));
  try {
    fields.set("X-Long", std::string(65534, 'x'));
    ADD_FAILURE() << "a value too long was kept";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "field value too large");
  }
  // The refused set must leave the earlier X-Long intact, so a length check made after removing
  // the old entry would fail here.
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.begin()->value().size(), 65533u);
}

TEST(FieldListTest, ACopyKeepsItsOwnTextsAndAnEmptyListKeepsNone) {
  // Declared outside the block so that it outlives the arena its source was built on.
  FieldList copy;
  {
    Arena arena;
    FieldList fields(&arena);
    std::string value = "application/json";
    fields.insert(http::field::content_type, "Content-Type", value);
    fields.insert("X-Mine", " kept ");
    // The assignment has to duplicate the texts into storage of the copy's own, because the
    // source's arena dies at the closing brace.
    copy = fields;
    value.assign(value.size(), '#');
  }  // the arena and the texts it held are gone
  EXPECT_EQ(Lines(copy), (std::vector<std::string>{"Content-Type: application/json", "X-Mine: kept"}));
  EXPECT_EQ(copy.Value(http::field::content_type), "application/json");
  EXPECT_TRUE(copy.Has(http::field::content_type));
  EXPECT_FALSE(copy.Has(http::field::location));
  FieldList empty;
  EXPECT_TRUE(empty.empty());
  // Checks the pointer, since comparing with "" could not tell an absent field from one present
  // with an empty value.
  EXPECT_EQ(empty.Value(http::field::location).data(), nullptr);
}

}  // namespace
}  // namespace web
