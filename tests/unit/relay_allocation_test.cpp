// relay_allocation_test.cpp: once warm, relaying a request through the real
// server (routes, cross-origin check, session, relay, upstream client) takes
// no memory from the allocator. This is the rule the frame-size and cache
// comments in src/ refer to: Asio's recycled frames stay recycled only while
// a coroutine frame fits its cache, and what a request needs comes from its
// arena or from what is made once.
#include "api.hpp"

#include "support/fake_upstream.hpp"
#include "support/loopback.hpp"
#include "web/server/cross_origin.hpp"
#include "web/server/mux.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

// Sanitizers bring allocators of their own, which this file must not replace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORREL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORREL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QUORREL_COUNTS_ALLOCATIONS
#define QUORREL_COUNTS_ALLOCATIONS 1
#endif

namespace {

// Every allocation made in this process by a thread that is not the test's
// own (its browser and its fake player service): the server's threads, and
// any the relay starts.
std::atomic<std::size_t> server_allocations{0};
thread_local bool harness_thread = false;

void Count() {
  if (!harness_thread) server_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if QUORREL_COUNTS_ALLOCATIONS
// The C allocator's entry points, counted and passed on to glibc's own: C++'s
// operator new calls malloc, and Asio's frame cache aligned_alloc, so these
// see both.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  Count();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  Count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

using testing_support::Answer;
using testing_support::FakeUpstream;
using testing_support::LoopbackServer;
using testing_support::RawClient;
using testing_support::RecordedRequest;
using testing_support::UpstreamConnection;

constexpr int kWarmUp = 200;  // the arenas, caches and held connection settle
constexpr int kCounted = 400;

struct Call {
  std::string name, request;
  int status;
};

TEST(RelayAllocationTest, AWarmRelayAllocatesNothingPerRequest) {
  if (!QUORREL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "a sanitizer's allocator is in place";
  harness_thread = true;
  const std::string list(1400, 'v');  // about the size of the player's video list
  FakeUpstream upstream([&](const RecordedRequest& r, UpstreamConnection& c) {
    harness_thread = true;
    c.Write(r.method() == "GET" ? Answer(200, list) : Answer(200, "{\"ok\":true}"));
  });
  ASSERT_TRUE(ParseBaseURL(upstream.URL()));

  web::Mux routes;
  routes.Handle("/api/", web::StripPrefix("/api", ProxyRequest));
  LoopbackServer server(web::CrossOriginProtection(routes.AsHandler()));

  const std::string seek = "{\"id\":\"v1\",\"second\":42}";
  const Call calls[] = {
      {"relayed GET", "GET /api/video/list/ HTTP/1.1\r\nHost: quorrel\r\n\r\n", 200},
      {"relayed POST",
       "POST /api/video/seek/ HTTP/1.1\r\nHost: quorrel\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(seek.size()) + "\r\n\r\n" + seek,
       200},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    RawClient browser(server.port());
    auto relay = [&](int times) {
      for (int i = 0; i < times; ++i) {
        browser.Send(call.request);
        auto answer = testing_support::Parse(browser.ReadAnswer());
        if (answer.status != call.status) return false;
      }
      return true;
    };
    ASSERT_TRUE(relay(kWarmUp));
    const std::size_t before = server_allocations.load();
    ASSERT_TRUE(relay(kCounted));
    const std::size_t made = server_allocations.load() - before;
    // A timer or sweep that runs once in a while may take a little; one
    // allocation in any request's path makes kCounted of them.
    EXPECT_LT(made, std::size_t{kCounted / 50})
        << made << " allocations over " << kCounted << " requests on one connection";
    RecordProperty(call.name == "relayed GET" ? "get_allocations" : "post_allocations",
                   std::to_string(made));
  }
  // The counted requests went over kept connections, not fresh dials.
  EXPECT_LE(upstream.Connections(), 2);
}

}  // namespace
