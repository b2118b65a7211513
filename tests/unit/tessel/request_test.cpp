// request_test.cpp: Request and the modifiers, whose order decides the
// content type.
#include "tessel/request.hpp"

#include "web/client/memory_body.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace tessel {
namespace {

using Values = Header::ValueList;

// Formats a list for failure messages, taking both the plain strings of a table row and a header's
// value list by turning each element into a Text. Two values a and b come out as ["a", "b"], and
// an empty list as [].
template <typename Texts>
std::string Show(const Texts& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    s += (i ? ", \"" : "\"") + std::string(Text(v[i]).view()) + "\"";
  }
  return s + "]";
}

TEST(Request, WithoutModifiersIsAGetOfAnEmptyURL) {
  auto built = Request();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Method, "GET");
  EXPECT_EQ(built->URL->buffer(), "");
  EXPECT_TRUE(built->Header.empty());
  EXPECT_EQ(built->Body, nullptr);
}

// Request passes on Build's refusal as an empty result, so a bad method is reported without an
// exception, unlike a bad URL, which throws.
TEST(Request, InvalidMethodYieldsNone) {
  EXPECT_FALSE(Request({Method("GET X"), URL("http://localhost/")}));
  EXPECT_FALSE(Request({Method("GET\n")}));
  EXPECT_TRUE(Request({Method("PATCH"), URL("http://localhost/")}));
}

TEST(Request, ModifiersRunInOrderAndLastWins) {
  auto built = Request({Method("PUT"), URL("http://a/one"), Method("DELETE"), URL("http://b/two")});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Method, "DELETE");
  EXPECT_EQ(built->URL->buffer(), "http://b/two");
}

TEST(Request, ModifierMayHandOnAnotherBuilder) {
  // The builder a modifier returns is the one the next modifier and Build see.
  RequestBuilder other = NewRequestBuilder();
  other.Method = "OPTIONS";
  // The lambda ignores the builder it is given and returns a reference to other, which therefore
  // has to outlive the Request call. POST went to the first builder and is lost; X-After lands in
  // other.
  RequestModifier swap = [&other](RequestBuilder&) -> RequestBuilder& { return other; };
  auto built = Request({Method("POST"), swap, Headers({"X-After", "1"})});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Method, "OPTIONS");
  EXPECT_EQ(built->Header.Get("X-After"), "1");
}

// Parsing happens in the call to URL itself, so the exception comes before there is any builder to
// apply the modifier to.
TEST(URL, BadTextThrowsWhenTheModifierIsMade) {
  EXPECT_THROW(URL("http://[::1"), boost::system::system_error);
  EXPECT_THROW(URL("http://a b/"), boost::system::system_error);
  EXPECT_NO_THROW(URL("http://localhost:30124/video/list/"));
}

TEST(URL, EachModifierOfTheSameTextHasItsOwnURL) {
  const std::string text = "http://localhost:30124/a";
  RequestBuilder one = NewRequestBuilder();
  RequestBuilder two = NewRequestBuilder();
  URL(text)(one);
  // The first URL is changed while its builder still holds it; a second modifier made from the
  // same text must nevertheless deliver the text as written.
  one.URL->set_path("/changed");  // a later modifier may change it in place
  URL(text)(two);
  EXPECT_EQ(two.URL->buffer(), text);
  EXPECT_NE(one.URL, two.URL);
  // Other texts, and texts that do not parse, after one that did.
  RequestBuilder three = NewRequestBuilder();
  URL("http://localhost:30124/b")(three);
  EXPECT_EQ(three.URL->buffer(), "http://localhost:30124/b");
  // A failed parse in between must leave nothing behind that spoils the next use of a text that
  // parsed before.
  EXPECT_THROW(URL("http://[::1"), boost::system::system_error);
  URL(text)(three);
  EXPECT_EQ(three.URL->buffer(), text);
}

TEST(URL, ALaterModifierNeverSeesAnEarlierBuildersChange) {
  const std::string text = "http://localhost:30124/again";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round's builder and modifier are gone before the next is made.
    RequestBuilder b = NewRequestBuilder();
    URL(text)(b);
    EXPECT_EQ(b.URL->buffer(), text);
    auto built = b.Build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->URL->buffer(), text);
    // Only the middle round makes the change, so the last round shows whether it leaked into a URL
    // made later from the same text.
    if (round == 1) b.URL->set_path("/changed");  // after Build: the request keeps its own
    EXPECT_EQ(built->URL->buffer(), text);
  }
}

TEST(Headers, PairsAreAddedAndAnOddLastTextIgnored) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::pair<std::string, Values>> want;  // the whole map, sorted
  } cases[] = {
      {{}, {}},
      {{"x-only"}, {}},
      {{"x-a", "1"}, {{"X-A", {"1"}}}},
      {{"x-a", "1", "x-b"}, {{"X-A", {"1"}}}},
      {{"x-a", "1", "X-A", "2"}, {{"X-A", {"1", "2"}}}},
      {{"b", "1", "a", "2", "c"}, {{"A", {"2"}}, {"B", {"1"}}}},
      {{"x-a", ""}, {{"X-A", {""}}}},
  };
  // Texts are taken two at a time as name and value, so a name left without a value is dropped:
  // x-a, 1, x-b yields X-A alone. An empty value still counts as a value and is stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.in));
    RequestBuilder b = NewRequestBuilder();
    Headers(c.in)(b);
    // Copying out the whole map makes an unexpected extra header fail the comparison too, not just
    // a missing one.
    std::vector<std::pair<std::string, Values>> got(b.Header.begin(), b.Header.end());
    EXPECT_EQ(got, c.want) << "in: " << Show(c.in);
  }
}

TEST(ContentType, AddsAndNeverReplaces) {
  auto built = Request({ContentType("text/plain"), ContentType("application/json")});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Header.Values("Content-Type"), (Values{"text/plain", "application/json"}));
}

// Makes a provider that hands out the same stream and type at each call, since it returns copies
// of what it captured.
RequestBodyProvider Provide(std::shared_ptr<web::BodyReader> stream, std::string type) {
  return [stream, type] { return std::pair{stream, type}; };
}

// A body's type takes effect only where a Content-Type is already present: there a non-empty type
// replaces all values, and an empty one changes nothing. With no such header the type is not
// stored, so Reader alone yields none, and b/3 followed by ContentType("a/1") yields just a/1.
// ContentType itself adds, even when its text is empty.
TEST(Body, ContentTypeDependsOnOrder) {
  auto stream = std::make_shared<web::MemoryBody>("{}");
  struct Case {
    std::string name;
    std::vector<RequestModifier> modifiers;
    Values want;
  } cases[] = {
      {"Reader then ContentType",
       {Body(Reader(stream)), ContentType("application/json")},
       {"application/json"}},
      {"ContentType then Reader",
       {ContentType("application/json"), Body(Reader(stream))},
       {"application/octet-stream"}},
      {"Reader alone", {Body(Reader(stream))}, {}},
      {"literal types, as the relay gives them",
       {Body(Reader(stream)), ContentType(Text::Literal("application/json")),
        ContentType(Text::Literal(""))},
       {"application/json", ""}},
      {"literal type replaced by a provider's",
       {ContentType(Text::Literal("application/json")), Body(Provide(stream, "b/3"))},
       {"b/3"}},
      {"empty type after ContentType",
       {ContentType("application/json"), Body(Provide(stream, ""))},
       {"application/json"}},
      {"empty type alone", {Body(Provide(stream, ""))}, {}},
      {"type replaces every value",
       {ContentType("a/1"), ContentType("a/2"), Body(Provide(stream, "b/3"))},
       {"b/3"}},
      {"typed body then ContentType adds",
       {Body(Provide(stream, "b/3")), ContentType("a/1")},
       {"a/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Request(c.modifiers);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->Header.Values("Content-Type"), c.want)
        << c.name << ": got " << Show(built->Header.Values("Content-Type")) << ", want "
        << Show(c.want);
    // Whatever happens to the header, the body is set in every row, including those whose provider
    // gives an empty type.
    EXPECT_EQ(built->Body, stream);
  }
}

TEST(Body, ProviderIsCalledOnceEachTimeApplied) {
  int calls = 0;
  RequestBodyProvider counting = [&calls] {
    ++calls;
    return std::pair{std::shared_ptr<web::BodyReader>(), std::string()};
  };
  RequestModifier body = Body(counting);
  // Making the modifier must not run the provider; it runs when the modifier is applied, so the
  // same modifier listed twice below gives two calls.
  EXPECT_EQ(calls, 0);
  Request({body, body});
  EXPECT_EQ(calls, 2);
}

TEST(Body, EmptyTypeLeavesHeaderAsItWas) {
  RequestBuilder b = NewRequestBuilder();
  Headers({"X-A", "1", "Content-Type", "text/plain"})(b);
  auto stream = std::make_shared<web::MemoryBody>("x");
  Body(Provide(stream, ""))(b);
  // The copied pairs come in name order, so Content-Type precedes X-A although it was added
  // second.
  std::vector<std::pair<std::string, Values>> got(b.Header.begin(), b.Header.end());
  std::vector<std::pair<std::string, Values>> want{{"Content-Type", {"text/plain"}},
                                                   {"X-A", {"1"}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.Body, stream);
}

// One modifier applied to two builders gives both the same URL object, so an in-place change
// through one builder shows in the other. Builders that need separate URLs need separate URL(...)
// calls, even for the same text.
TEST(URL, ModifierSetsItsParsedURLByReference) {
  RequestModifier url = URL("http://localhost:30124/a");
  RequestBuilder one = NewRequestBuilder();
  RequestBuilder two = NewRequestBuilder();
  url(one);
  url(two);
  EXPECT_EQ(one.URL, two.URL);  // the same parsed URL, not a copy
  EXPECT_EQ(one.URL->buffer(), "http://localhost:30124/a");
}

}  // namespace
}  // namespace tessel
