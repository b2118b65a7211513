// request_builder_test.cpp: header canonicalisation and Build.
#include "tessel/request_builder.hpp"

#include "web/client/memory_body.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tessel {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"cOnTeNt-tYpE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"accept", "Accept"},
      {"a-b-c", "A-B-C"},
      {"-leading", "-Leading"},
      {"trailing-", "Trailing-"},
      {"double--dash", "Double--Dash"},
      {"x-1abc", "X-1abc"},  // only letters change case
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << "in: " << c.in;
    // A name counts as canonical exactly when canonicalising would leave it unchanged: "accept"
    // and "x-1abc" must be refused, while the empty name passes.
    EXPECT_EQ(IsCanonicalHeaderKey(c.in), c.in == c.want) << "in: " << c.in;
    EXPECT_TRUE(IsCanonicalHeaderKey(c.want)) << "want: " << c.want;
  }
}

TEST(Header, NamesAreCanonicalAndValuesAccumulate) {
  Header h;
  h.Add("content-type", "a");
  h.Add("CONTENT-TYPE", "b");
  h.Add("accept", "c");
  // Both spellings of content-type fall under one name, so three Add calls leave two entries.
  // Accept comes first although it was added last, because iteration goes by sorted name.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->first, "Accept");
  EXPECT_EQ(h.Values("Content-Type"), (Header::ValueList{"a", "b"}));
  EXPECT_EQ(h.Get("content-TYPE"), "a");
  // Set drops both "a" and "b", where Add would have left three values.
  h.Set("Content-type", "c");
  EXPECT_EQ(h.Values("content-type"), (Header::ValueList{"c"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_TRUE(h.Values("Content-Type").empty());
}

// A name wrapped in CanonicalName and a plain one in any case must reach the same entry, whichever
// is added first: X-B starts from the plain spelling, Content-Type from the wrapped one.
TEST(Header, ACanonicalNameMeetsTheSameNameInAnyCase) {
  Header h;
  h.Add("x-b", "1");
  h.Add(CanonicalName("Content-Type"), "a");
  h.Add("content-TYPE", "b");
  h.Add(CanonicalName("X-B"), "2");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->first, "Content-Type");
  EXPECT_EQ(h.Values("Content-Type"), (Header::ValueList{"a", "b"}));
  EXPECT_EQ(h.Values("X-B"), (Header::ValueList{"1", "2"}));
}

TEST(NewRequestBuilder, StartsEmpty) {
  RequestBuilder b = NewRequestBuilder();
  ASSERT_NE(b.URL, nullptr);
  EXPECT_TRUE(b.URL->buffer().empty());
  EXPECT_TRUE(b.Method.empty());
  EXPECT_TRUE(b.Header.empty());
  EXPECT_EQ(b.Body, nullptr);
}

// The optionals let a builder's life end at a chosen point, so that the next builder is made just
// after a URL was let go, once with nobody else holding it and once with a pointer to it still
// out.
TEST(NewRequestBuilder, EachURLIsEmptyAndItsOwn) {
  // Whatever builders before did to theirs, a new builder's URL is empty
  // and no other live builder's.
  std::optional<RequestBuilder> changed = NewRequestBuilder();
  changed->URL->set_path("/changed");
  RequestBuilder alive = NewRequestBuilder();
  changed.reset();  // its URL, changed in place, is let go
  RequestBuilder after_change = NewRequestBuilder();
  EXPECT_TRUE(after_change.URL->buffer().empty());
  EXPECT_NE(after_change.URL, alive.URL);
  std::optional<RequestBuilder> replaced = NewRequestBuilder();
  // This copy of the pointer outlives its builder, so the URL is still in use after the reset and
  // must not be handed to the next builder. The set_path below would otherwise show up in
  // after_held.
  const auto held = replaced->URL;  // a modifier may keep it
  replaced.reset();
  RequestBuilder after_held = NewRequestBuilder();
  EXPECT_NE(after_held.URL, held);
  held->set_path("/x");
  EXPECT_TRUE(after_held.URL->buffer().empty());
  EXPECT_TRUE(alive.URL->buffer().empty());
}

TEST(Build, MethodMustBeAToken) {
  struct Case {
    std::string method;
    bool ok;
    std::string want;  // the built method
  } cases[] = {
      {"", true, "GET"},
      {"GET", true, "GET"},
      {"post", true, "post"},  // case is kept: methods are case-sensitive
      {"M-SEARCH", true, "M-SEARCH"},
      {"PROPFIND", true, "PROPFIND"},
      {"G ET", false, ""},
      {"GET\r\n", false, ""},
      {"GET/", false, ""},
      {"GE\"T", false, ""},
      {"GÉT", false, ""},
  };
  // An empty method is accepted and becomes GET, while a space, a line break, a slash, a quote or
  // a non-ASCII letter makes Build return nothing. The want of a refused row is never compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    RequestBuilder b = NewRequestBuilder();
    b.Method = c.method;
    auto built = b.Build();
    ASSERT_EQ(built.has_value(), c.ok) << "method: \"" << c.method << "\"";
    if (built) {
      EXPECT_EQ(built->Method, c.want);
    }
  }
}

TEST(Build, TakesURLHeaderAndBody) {
  RequestBuilder b = NewRequestBuilder();
  *b.URL = boost::urls::url("http://localhost:30124/video/list/");
  b.Method = "POST";
  b.Header.Add("Content-Type", "application/json");
  auto body = std::make_shared<web::MemoryBody>("{}");
  b.Body = body;
  auto built = b.Build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->URL->buffer(), "http://localhost:30124/video/list/");
  EXPECT_EQ(built->Header.Values("Content-Type"), (Header::ValueList{"application/json"}));
  // This compares pointers: the request carries the very body object the builder was given.
  EXPECT_EQ(built->Body, body);
}

TEST(Build, EachRequestHasTheURLItsBuilderHeldThen) {
  // A built URL may be shared with requests built before to the same URL,
  // never with one to another, nor with the builder that goes on changing.
  const std::string a = "http://localhost:30124/a", b = "http://localhost:30124/b";
  // Holding every built URL until the end lets the final loop catch a later Build that wrote into
  // a URL an earlier request still uses.
  std::vector<std::pair<std::string, std::shared_ptr<const boost::urls::url>>> built;
  auto build = [&](const std::string& text, const char* changed_path = nullptr) {
    RequestBuilder builder = NewRequestBuilder();
    *builder.URL = boost::urls::url(text);
    if (changed_path) builder.URL->set_path(changed_path);  // in place, as a modifier may
    auto request = builder.Build();
    ASSERT_TRUE(request);
    ASSERT_NE(request->URL, nullptr);
    built.emplace_back(changed_path ? "http://localhost:30124" + std::string(changed_path) : text,
                       request->URL);
    builder.URL->set_path("/after");  // the spent builder's URL is not the request's
  };
  build(a);
  build(a);
  // Starting from the same text as the two requests before, this one changes its path before
  // Build, so sharing by the original text would give it the wrong URL. The calls after it switch
  // to b, back to a, and then to an empty URL.
  build(a, "/c");
  build(b);
  build(a);
  build("");
  for (std::size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(built[i].second->buffer(), built[i].first);
  }
  // Pointer equality is required just for the two builds of a in a row; the later build of a is
  // checked by its text alone.
  EXPECT_EQ(built[0].second, built[1].second) << "the same URL twice: one copy";
}

TEST(Build, FailureLeavesTheBuilderAsItWas) {
  RequestBuilder b = NewRequestBuilder();
  b.Method = "BAD METHOD";
  b.Header.Add("X-A", "1");
  b.Body = std::make_shared<web::MemoryBody>("x");
  // The space makes the method invalid. The header and body must still be in the builder
  // afterwards, so Build may not move them out before it has accepted the method.
  EXPECT_FALSE(b.Build());
  EXPECT_EQ(b.Header.Get("X-A"), "1");
  EXPECT_NE(b.Body, nullptr);
}

}  // namespace
}  // namespace tessel
