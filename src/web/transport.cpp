// transport.cpp: connecting, the idle pool, writing requests with their body
// framing and reading answers with Beast's parser.
#include "web/transport.hpp"

#include "web/copy_buffer.hpp"
#include "web/parse_some.hpp"
#include "web/socket_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <span>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace web {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// No operation of an exchange takes the caller's cancellation: once begun it
// goes on until an answer header comes or the connection fails.
auto Unbound() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::as_tuple(asio::use_awaitable));
}

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr int kMaxInformational = 5;

std::atomic<std::uint64_t> next_transport_id{1};

RoundTripError Failure(std::string cause, bool body_failed = false) {
  return RoundTripError{std::move(cause), body_failed};
}

// ---------------------------------------------------------------------------
// Connections and the idle pool.

// Conn is one connection with the bytes read ahead of the parser. Its socket
// stays registered with the event loop of `home` while it is idle, so that
// the next request from that loop takes it without a system call.
struct Conn {
  // Beast reads as much as the buffer has room for, 512 bytes when it is
  // empty: room for a whole small answer saves a read and a copy per piece.
  static constexpr std::size_t kReadAhead = 16 * 1024;
  Conn(tcp::socket s, tcp p) : socket(std::move(s)), protocol(p) {
    buffer.reserve(kReadAhead);
    home = &asio::query(socket.get_executor(), asio::execution::context);
  }
  tcp::socket socket;
  beast::flat_buffer buffer;
  tcp protocol = tcp::v4();
  asio::execution_context* home = nullptr;  // whose event loop the socket is on
  std::uint64_t transport = 0;
  std::string key;  // the pool's name for where it leads
  bool reused = false;
  // The pool's idle counts for its host and its transport, once pooled.
  std::atomic<std::size_t>* host_idle = nullptr;
  std::atomic<std::size_t>* transport_idle = nullptr;
};

struct PoolLimits {
  std::size_t per_host;
  std::size_t total;
  Clock::duration idle_timeout;
};

// StillIdle tells whether an idle connection is quiet and open: a peer that
// closed it (or sent bytes nobody asked for) makes it unusable.
bool StillIdle(Conn& conn) {
  char byte;
  ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// MoveHome puts conn's socket on the event loop of ex; false when that fails.
bool MoveHome(Conn& conn, const asio::any_io_executor& ex) {
  error_code ec;
  int fd = conn.socket.release(ec);
  if (ec) return false;
  tcp::socket socket(ex);
  socket.assign(conn.protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  conn.socket = std::move(socket);
  conn.home = &asio::query(ex, asio::execution::context);
  return true;
}

// CloseConn ends an idle connection that nobody will use again with a reset
// rather than the usual close: it holds no unread or unsent bytes, and a
// reset leaves no TIME-WAIT entry behind. With only 2 idle connections kept
// per host, a burst of requests closes thousands a second, and their
// TIME-WAIT entries would slow down every new connection's choice of port
// and could run the machine out of ports.
void CloseConn(std::unique_ptr<Conn>& conn) {
  if (!conn) return;
  error_code ignored;
  conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  conn->socket.close(ignored);
  conn.reset();
}

class IdlePool;
IdlePool& Pool();

// IdlePool keeps the idle connections of the whole process: the limits hold
// across all event loops. Each loop keeps its own idle connections (a Shard,
// with a lock of its own, so that loops do not queue for one lock), still
// registered with that loop; a request takes one of its own loop's first and
// moves one over from another loop only when its own has none. The counts
// that the limits need are atomic and shared. A thread of its own closes
// connections that stayed idle too long, so that no timer keeps an event
// loop from running out of work.
//
// Locking: a Shard's lists only under its mu; a connection of another loop,
// once taken out of its shard, only while shards_mu_ is held shared, which a
// loop's end (Shard::shutdown, holding it exclusively) waits for. shards_mu_
// is taken before any Shard::mu, never after.
class IdlePool {
 public:
  using Counter = std::atomic<std::size_t>;

  ~IdlePool() { Stop(); }

  // Take gives the most recently used idle connection for key, on the event
  // loop of ex, or null. check_open makes sure first that the peer has not
  // closed it (a request that could not be sent again needs that).
  std::unique_ptr<Conn> Take(std::uint64_t transport, std::string_view key,
                             const asio::any_io_executor& ex, bool check_open) {
    asio::execution_context& here = asio::query(ex, asio::execution::context);
    for (;;) {
      // Under a burst the pool is mostly empty: no need to look to learn that
      // (a connection put back just now may be missed).
      if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
      auto now = Clock::now();
      bool expired = false;
      std::unique_ptr<Conn> conn = asio::use_service<Shard>(here).Pop(transport, key, now, expired);
      if (!conn) {
        std::shared_lock shards(shards_mu_);
        for (Shard* other : shards_) {
          if (&other->context() == &here) continue;
          conn = other->Pop(transport, key, now, expired);
          if (conn) break;
        }
        if (!conn) return nullptr;
        if (expired || !MoveHome(*conn, ex)) {
          CloseConn(conn);
          continue;
        }
      }
      if (expired || (check_open && !StillIdle(*conn))) {
        CloseConn(conn);
        continue;
      }
      conn->reused = true;
      return conn;
    }
  }

  // Put keeps conn, which is on the caller's loop, for reuse. The text says
  // why it did not ("" when it did).
  std::string_view Put(std::unique_ptr<Conn> conn, const PoolLimits& limits) {
    std::string_view refused;
    if (limits.per_host == 0 || limits.total == 0) {
      refused = "idle connections disabled";
    } else if (stopping_.load()) {
      refused = "pool shut down";
    } else {
      if (conn->host_idle == nullptr) AttachCounters(*conn);
      if (conn->host_idle->fetch_add(1) >= limits.per_host) {
        conn->host_idle->fetch_sub(1);
        refused = "too many idle connections for host";
      } else {
        if (conn->transport_idle->fetch_add(1) >= limits.total) EvictOldest(conn->transport);
        auto expires = Clock::now() + limits.idle_timeout;
        // Counted in before it is in a shard, so that a taker never counts
        // it out first.
        bool first = count_.fetch_add(1) == 0;
        asio::use_service<Shard>(*conn->home).Push(std::move(conn), expires, ++serial_);
        if (first) WakeJanitor();
        return {};
      }
    }
    CloseConn(conn);
    return refused;
  }

  std::size_t Count(std::uint64_t transport, std::string_view key) {
    std::shared_lock shards(shards_mu_);
    std::size_t n = 0;
    for (Shard* shard : shards_) n += shard->Size(transport, key);
    return n;
  }

 private:
  struct Entry {
    std::unique_ptr<Conn> conn;
    Clock::time_point expires;
    std::uint64_t serial;  // order of arrival, across hosts and loops
  };

  // Shard is one event loop's idle connections: a service of the loop's
  // context, so that the loop's end closes them. A host's list stays when it
  // empties, so that a connection going in and out costs no allocation.
  class Shard : public asio::execution_context::service {
   public:
    static inline asio::execution_context::id id;
    explicit Shard(asio::execution_context& context);

    std::unique_ptr<Conn> Pop(std::uint64_t transport, std::string_view key,
                              Clock::time_point now, bool& expired) {
      std::lock_guard lock(mu_);
      auto t = lists_.find(transport);
      if (t == lists_.end()) return nullptr;
      auto h = t->second.find(key);
      if (h == t->second.end() || h->second.empty()) return nullptr;
      Entry& entry = h->second.back();
      expired = entry.expires <= now;
      std::unique_ptr<Conn> conn = std::move(entry.conn);
      h->second.pop_back();
      Pool().Release(*conn);
      return conn;
    }

    void Push(std::unique_ptr<Conn> conn, Clock::time_point expires, std::uint64_t serial) {
      // Registered on first use, not when made: two threads asking a loop
      // for its shard at once may each make one, and Asio keeps only one.
      if (!registered_.exchange(true)) Pool().Register(this);
      std::lock_guard lock(mu_);
      auto& hosts = lists_[conn->transport];
      auto h = hosts.find(conn->key);
      if (h == hosts.end()) h = hosts.try_emplace(conn->key).first;
      h->second.push_back(Entry{std::move(conn), expires, serial});
    }

    std::size_t Size(std::uint64_t transport, std::string_view key) {
      std::lock_guard lock(mu_);
      auto t = lists_.find(transport);
      if (t == lists_.end()) return 0;
      std::size_t n = 0;
      for (auto& [host, list] : t->second) {
        if (key.empty() || host == key) n += list.size();
      }
      return n;
    }

    // Take out the entries for which gone is true; the caller closes them.
    // (Whatever leaves a shard, by Pop or Remove, is counted out of the pool.)
    template <typename Gone>
    void Remove(Gone gone, std::vector<std::unique_ptr<Conn>>& out) {
      std::lock_guard lock(mu_);
      for (auto& [transport, hosts] : lists_) {
        for (auto& [host, list] : hosts) {
          for (auto e = list.begin(); e != list.end();) {
            if (gone(*e)) {
              Pool().Release(*e->conn);
              out.push_back(std::move(e->conn));
              e = list.erase(e);
            } else {
              ++e;
            }
          }
        }
      }
    }

    // Oldest gives the serial of transport's longest idle entry here, or 0.
    std::uint64_t Oldest(std::uint64_t transport) {
      std::lock_guard lock(mu_);
      std::uint64_t oldest = 0;
      auto t = lists_.find(transport);
      if (t == lists_.end()) return 0;
      for (auto& [host, list] : t->second) {
        if (!list.empty() && (oldest == 0 || list.front().serial < oldest)) {
          oldest = list.front().serial;
        }
      }
      return oldest;
    }

   private:
    void shutdown() override;

    std::atomic<bool> registered_{false};
    std::mutex mu_;
    std::map<std::uint64_t, std::map<std::string, std::deque<Entry>, std::less<>>> lists_;
  };

  // AttachCounters gives conn the shared counters of its host and
  // transport; once per connection.
  void AttachCounters(Conn& conn) {
    std::lock_guard lock(counters_mu_);
    auto& host = host_idle_[{conn.transport, conn.key}];
    if (!host) host = std::make_unique<Counter>(0);
    auto& transport = transport_idle_[conn.transport];
    if (!transport) transport = std::make_unique<Counter>(0);
    conn.host_idle = host.get();
    conn.transport_idle = transport.get();
  }

  // Release counts conn out of the pool, as it leaves a shard.
  void Release(Conn& conn) {
    conn.host_idle->fetch_sub(1);
    conn.transport_idle->fetch_sub(1);
    count_.fetch_sub(1);
  }

  // Close closes connections taken out of shards, with shards_mu_ held, as
  // they may be another loop's.
  void Close(std::vector<std::unique_ptr<Conn>>& conns) {
    for (auto& conn : conns) CloseConn(conn);
    conns.clear();
  }

  // CloseWhere closes the idle connections, on every loop, for which gone is true.
  template <typename Gone>
  void CloseWhere(Gone gone) {
    std::shared_lock shards(shards_mu_);
    std::vector<std::unique_ptr<Conn>> closing;
    for (Shard* shard : shards_) shard->Remove(gone, closing);
    Close(closing);
  }

  void Register(Shard* shard) {
    std::unique_lock shards(shards_mu_);
    shards_.push_back(shard);
  }

  // Unregister closes a shard's connections as its loop ends.
  void Unregister(Shard* shard) {
    std::unique_lock shards(shards_mu_);
    std::erase(shards_, shard);
    std::vector<std::unique_ptr<Conn>> gone;
    shard->Remove([](const Entry&) { return true; }, gone);
    Close(gone);
  }

  // EvictOldest closes the connection of transport that has been idle the
  // longest, for any host and loop, to make room for one more.
  void EvictOldest(std::uint64_t transport) {
    std::shared_lock shards(shards_mu_);
    Shard* holder = nullptr;
    std::uint64_t oldest = 0;
    for (Shard* shard : shards_) {
      std::uint64_t serial = shard->Oldest(transport);
      if (serial != 0 && (oldest == 0 || serial < oldest)) {
        oldest = serial;
        holder = shard;
      }
    }
    if (holder == nullptr) return;
    std::vector<std::unique_ptr<Conn>> gone;
    holder->Remove([&](const Entry& e) { return e.serial == oldest; }, gone);
    Close(gone);
  }

  void Stop() {
    {
      std::lock_guard lock(janitor_mu_);
      stopping_ = true;
      janitor_wake_.notify_all();
    }
    if (janitor_.joinable()) janitor_.join();
    CloseWhere([](const Entry&) { return true; });
  }

  // WakeJanitor starts the janitor, or wakes it when it sleeps for want of
  // idle connections. The pool empties and fills again at every request of a
  // lone client, so it must cost nothing while the janitor is awake.
  void WakeJanitor() {
    if (janitor_started_.load() && !janitor_asleep_.load()) return;
    std::lock_guard lock(janitor_mu_);
    if (!janitor_started_.exchange(true)) janitor_ = std::thread([this] { Janitor(); });
    janitor_wake_.notify_one();
  }

  // Janitor looks for expired connections once a second while any is idle,
  // and sleeps while none is.
  void Janitor() {
    std::unique_lock lock(janitor_mu_);
    while (!stopping_) {
      // Asleep is announced before the count is read, and the count raised
      // before asleep is read (WakeJanitor): one of the two sees the other.
      janitor_asleep_.store(true);
      janitor_wake_.wait(lock, [this] { return stopping_.load() || count_.load() != 0; });
      janitor_asleep_.store(false);
      if (janitor_wake_.wait_for(lock, std::chrono::seconds(1),
                                 [this] { return stopping_.load(); })) {
        break;
      }
      lock.unlock();
      auto now = Clock::now();
      CloseWhere([now](const Entry& e) { return e.expires <= now; });
      lock.lock();
    }
  }

  std::shared_mutex shards_mu_;
  std::vector<Shard*> shards_;
  std::mutex counters_mu_;
  std::map<std::pair<std::uint64_t, std::string>, std::unique_ptr<Counter>> host_idle_;
  std::map<std::uint64_t, std::unique_ptr<Counter>> transport_idle_;
  Counter count_{0};  // idle connections in all, every transport
  std::atomic<std::uint64_t> serial_{0};
  std::mutex janitor_mu_;
  std::condition_variable janitor_wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> janitor_started_{false};
  std::atomic<bool> janitor_asleep_{false};
  std::thread janitor_;
};

// The pool of the process: limits hold across all event loops.
IdlePool& Pool() {
  static IdlePool pool;
  return pool;
}

IdlePool::Shard::Shard(asio::execution_context& context) : service(context) {}

// The loop's own services outlive this one: Asio shuts down the newest
// service first, and the loop had a socket before it had a shard.
void IdlePool::Shard::shutdown() { Pool().Unregister(this); }

// ---------------------------------------------------------------------------
// Connecting.

std::string Address(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string HostPort(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

void SetKeepAlive(tcp::socket& socket, std::chrono::seconds interval) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = static_cast<int>(interval.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// LookupCache keeps the addresses of a name that was just connected to for a
// few seconds, as the C library's name service cache or Go's hosts file
// cache would: a burst of new connections to the player service then costs
// one lookup (and one trip to the resolver's thread), not one each. Only a
// lookup that led to a connection is kept, and a kept one whose addresses
// all fail is looked up again.
class LookupCache {
 public:
  static constexpr Clock::duration kKeep = std::chrono::seconds(5);

  std::optional<tcp::resolver::results_type> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (Clock::now() - it->second.stored >= kKeep) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.results;
  }
  void Store(const std::string& key, tcp::resolver::results_type results) {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{std::move(results), Clock::now()};
  }
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    tcp::resolver::results_type results;
    Clock::time_point stored;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

LookupCache& Lookups() {
  static LookupCache cache;
  return cache;
}

// Dial resolves host and connects to each of its addresses in turn until one
// answers, all within timeout. Runs on a strand: the deadline's handler and
// the coroutine never run at once. The error names the first failure, as the
// first address is the one most wanted.
asio::awaitable<boost::system::result<tcp::socket, std::string>> Dial(
    std::string host, std::string port, Clock::duration timeout,
    std::chrono::seconds keep_alive) {
  using Result = boost::system::result<tcp::socket, std::string>;
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    bool timed_out = false;
  };
  auto state = std::make_shared<State>(ex);
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([state](error_code ec) {
    if (ec) return;
    state->timed_out = true;
    state->resolver.cancel();
    error_code ignored;
    state->socket.cancel(ignored);
  });
  struct CancelOnExit {
    asio::steady_timer& timer;
    ~CancelOnExit() { timer.cancel(); }
  } cancel_on_exit{deadline};

  const std::string timeout_text = "dial tcp " + HostPort(host, port) + ": i/o timeout";
  const std::string lookup_key = HostPort(host, port);
  auto cached = Lookups().Find(lookup_key);
  for (;;) {
    tcp::resolver::results_type results;
    if (cached) {
      results = *cached;
    } else {
      // No AI_ADDRCONFIG: it would hide ::1 for localhost on hosts without a
      // global IPv6 address.
      auto [rec, found] = co_await state->resolver.async_resolve(
          host, port, tcp::resolver::numeric_service, Unbound());
      if (state->timed_out) co_return Result(boost::system::in_place_error, timeout_text);
      if (rec || found.empty()) {
        co_return Result(boost::system::in_place_error,
                         "dial tcp: lookup " + host + ": " + (rec ? rec.message() : "no such host"));
      }
      results = std::move(found);
    }
    std::string first_failure;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      error_code ec;
      state->socket.close(ec);
      state->socket.open(ep.protocol(), ec);
      if (!ec) std::tie(ec) = co_await state->socket.async_connect(ep, Unbound());
      if (state->timed_out) co_return Result(boost::system::in_place_error, timeout_text);
      if (!ec) {
        if (!cached) Lookups().Store(lookup_key, results);
        SetKeepAlive(state->socket, keep_alive);
        co_return Result(boost::system::in_place_value, std::move(state->socket));
      }
      if (first_failure.empty()) {
        first_failure = "dial tcp " + Address(ep) + ": connect: " + ec.message();
      }
    }
    if (!cached) co_return Result(boost::system::in_place_error, first_failure);
    // The name may have moved: look it up afresh before giving up.
    Lookups().Forget(lookup_key);
    cached.reset();
  }
}

// ---------------------------------------------------------------------------
// Request header.

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A field value may hold no control character but tab: a CR or LF would end
// the field early and let the rest pass for a field or request of its own.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}


std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

enum class Framing { none, length, chunked };

// HasToken tells whether a comma-separated field value lists token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ProbesFirstByte(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"}) {
    if (method == m) return true;
  }
  return false;
}

bool NeedsZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool Idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

// Route is where a checked request goes.
struct Route {
  std::string method;  // never empty
  std::unique_ptr<boost::urls::url> proxy;  // none: direct
  std::string dial_host, dial_port;
  std::string key;  // the idle pool's name for the destination
};

// PlanRoute refuses what cannot be sent or would corrupt the request, and
// finds where it goes; a refusal is its cause. The steps of an exchange that
// need no waiting are plain functions: what they hold takes no room in the
// exchange's coroutine frame.
std::optional<std::string> PlanRoute(const ClientRequest& request, const TransportOptions& options,
                                     Route& route) {
  route.method = request.method.empty() ? "GET" : request.method;
  const boost::urls::url& url = request.url;
  if (!IsToken(route.method)) return "invalid method " + Quote(route.method);
  if (!beast::iequals(url.scheme(), "http")) {
    return "unsupported protocol scheme " + Quote(url.scheme());
  }
  if (url.encoded_host().empty()) return std::string("no Host in request URL");
  for (const auto& field : request.header) {
    if (!IsToken(field.name_string())) {
      return "invalid header field name " + Quote(field.name_string());
    }
    if (!IsFieldValue(field.value())) {
      return "invalid header field value for " + Quote(field.name_string());
    }
  }
  if (options.proxy) {
    auto chosen = options.proxy(url);
    if (!chosen) return chosen.error();
    if (*chosen) route.proxy = std::make_unique<boost::urls::url>(std::move(**chosen));
  }
  std::string host(url.host_address());
  std::string port = url.port().empty() ? std::string("80") : std::string(url.port());
  if (route.proxy) {
    route.dial_host = std::string(route.proxy->host_address());
    route.dial_port = route.proxy->port().empty() ? std::string("80") : std::string(route.proxy->port());
    route.key = "proxy " + HostPort(route.dial_host, route.dial_port);
  } else {
    route.key = host;
    for (char& c : route.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    route.key = HostPort(route.key, port);
    route.dial_host = std::move(host);
    route.dial_port = std::move(port);
  }
  return std::nullopt;
}

// RequestHead is the request's header text, the same for every attempt;
// close_after tells whether the caller's header asks to close.
std::string RequestHead(const ClientRequest& request, const Route& route, Framing framing,
                        std::uint64_t length, bool ask_gzip, std::string_view user_agent,
                        bool& close_after) {
  const boost::urls::url& url = request.url;
  std::string head;
  head.reserve(256 + url.buffer().size());
  head += route.method;
  head += ' ';
  if (route.proxy) {
    head += "http://";
    head += url.encoded_host_and_port();
  }
  head += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  if (url.has_query()) {
    head += '?';
    head += url.encoded_query();
  }
  head += " HTTP/1.1\r\nHost: ";
  head += url.encoded_host_and_port();
  head += "\r\n";
  if (request.header.find(http::field::user_agent) == request.header.end()) {
    head += "User-Agent: ";
    head += user_agent;
    head += "\r\n";
  }
  if (framing == Framing::length) {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  } else if (framing == Framing::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (NeedsZeroLength(route.method)) {
    head += "Content-Length: 0\r\n";
  }
  close_after = false;
  for (const auto& field : request.header) {
    switch (field.name()) {
      case http::field::host:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::trailer:
        continue;  // the framing is ours alone
      case http::field::connection:
        close_after = close_after || HasToken(field.value(), "close");
        break;
      default:
        break;
    }
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  if (ask_gzip) head += "Accept-Encoding: gzip\r\n";
  if (route.proxy && route.proxy->has_userinfo()) {
    head += "Proxy-Authorization: Basic " +
            Base64(std::string(route.proxy->user()) + ":" + std::string(route.proxy->password())) +
            "\r\n";
  }
  head += "\r\n";
  return head;
}

RoundTripError BodyFailure(const error_code& ec) {
  return Failure("reading the request body: " + ec.message(), true);
}

RoundTripError WriteFailure(const error_code& ec) { return Failure("write: " + ec.message()); }

RoundTripError ShortBody(std::uint64_t remaining) {
  return Failure("request body ended " + std::to_string(remaining) +
                     " bytes short of its Content-Length",
                 true);
}

// HeaderFailure is why an answer's header could not be read.
RoundTripError HeaderFailure(const error_code& ec) {
  if (ec == http::error::end_of_stream) {
    return Failure("server closed the connection before answering");
  }
  if (ec == http::error::partial_message) {
    return Failure("server closed the connection inside the answer header");
  }
  if (ec == http::error::header_limit) return Failure("answer header larger than 1 MiB");
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Failure("malformed HTTP answer: " + ec.message());
  }
  return Failure("read: " + ec.message());
}

// ---------------------------------------------------------------------------
// The first-byte probe, for GET-like methods with a stream of unknown length.

struct FirstByte {
  explicit FirstByte(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::array<char, 4096> bytes;
  std::size_t n = 0;
  error_code ec;
  bool done = false;
};

// Probe reads the first bytes of body; on the same strand as its waiter.
asio::awaitable<void> Probe(std::shared_ptr<FirstByte> probe, std::shared_ptr<BodyReader> body) {
  auto [ec, n] = co_await body->ReadSome(asio::buffer(probe->bytes));
  probe->ec = ec;
  probe->n = n;
  probe->done = true;
  probe->wake.cancel();
}

// AwaitProbe waits until the probe is done or `limit` passed; true when done.
asio::awaitable<bool> AwaitProbe(FirstByte& probe, Clock::duration limit) {
  if (!probe.done) {
    if (limit == Clock::duration::max()) {
      probe.wake.expires_at(Clock::time_point::max());
    } else {
      probe.wake.expires_after(limit);
    }
    co_await probe.wake.async_wait(Unbound());
  }
  co_return probe.done;
}

// ---------------------------------------------------------------------------
// The answer's body.

using ResponseParser = http::response_parser<http::buffer_body>;

// ConnectionBody reads an answer's body off its connection and gives the
// connection back to the pool once the answer has been read to its end.
class ConnectionBody : public ResponseBodyReader {
 public:
  ConnectionBody(std::unique_ptr<Conn> conn, std::unique_ptr<ResponseParser> parser,
                 IdlePool& pool, PoolLimits limits, bool keep_alive)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        pool_(pool),
        limits_(limits),
        keep_alive_(keep_alive) {
    if (parser_->is_done()) Finish();
  }
  ~ConnectionBody() override { Close(); }

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) override {
    if (failure_) co_return std::tuple{failure_, std::size_t{0}};
    if (finished_ || buffer.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
    if (!conn_) co_return std::tuple{error_code(asio::error::not_connected), std::size_t{0}};
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      body.more = true;
      error_code ec;
      if (!ParseBuffered(conn_->buffer, *parser_, ec)) {
        ec = co_await ParseSome(conn_->socket, conn_->buffer, *parser_, true);
      }
      std::size_t got = buffer.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // An answer that breaks off is an error, never an early end.
        failure_ = ec == http::error::end_of_stream ? error_code(http::error::partial_message) : ec;
        Drop();
        if (got == 0) co_return std::tuple{failure_, std::size_t{0}};
        co_return std::tuple{error_code{}, got};
      }
      if (parser_->is_done()) Finish();
      if (got > 0 || finished_) co_return std::tuple{error_code{}, got};
    }
  }

  void Close() override {
    if (!finished_) Drop();
  }

  bool Done() const override { return finished_; }

 private:
  void Finish() {
    finished_ = true;
    if (!conn_) return;
    // Bytes past the end of the answer were never asked for: such a
    // connection cannot be trusted with the next request.
    if (keep_alive_ && conn_->buffer.size() == 0) {
      pool_.Put(std::move(conn_), limits_);
    }
    Drop();
  }

  void Drop() {
    if (!conn_) return;
    error_code ignored;
    conn_->socket.close(ignored);
    conn_.reset();
  }

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  IdlePool& pool_;
  PoolLimits limits_;
  bool keep_alive_;
  bool finished_ = false;
  error_code failure_;
};

// MakeResponse hands over an answer whose header was read; its body reads
// the rest off conn.
ClientResponse MakeResponse(std::unique_ptr<Conn> conn, std::unique_ptr<ResponseParser> parser,
                            IdlePool& pool, PoolLimits limits, bool close_after) {
  ClientResponse response;
  auto& message = parser->get();
  response.status = message.result_int();
  response.reason = std::string(message.reason());
  // The parser's view, not the header's: it also knows a body that ends
  // only when the peer closes, which leaves nothing to pool.
  bool keep_alive = parser->keep_alive() && !close_after;
  // The parser needs none of the fields to read the body (trailers, if
  // any, land in the emptied ones).
  response.header = std::move(static_cast<http::fields&>(message));
  auto raw = std::make_shared<ConnectionBody>(std::move(conn), std::move(parser), pool, limits,
                                              keep_alive);
  response.body = raw;
  response.raw_body = std::move(raw);
  return response;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    Close();
    status = other.status;
    reason = std::move(other.reason);
    header = std::move(other.header);
    body = std::move(other.body);
    raw_body = std::move(other.raw_body);
  }
  return *this;
}

void ClientResponse::Close() {
  if (raw_body) raw_body->Close();
}

// ---------------------------------------------------------------------------
// A new connection.

// Connect dials where route leads and gives a connection for transport's
// requests; none, and why in `failure`, when that fails.
asio::awaitable<std::unique_ptr<Conn>> Connect(const Route& route, std::uint64_t transport,
                                               const TransportOptions& options,
                                               std::optional<RoundTripError>& failure) {
  auto dialed = co_await Dial(route.dial_host, route.dial_port, options.connect_timeout,
                              options.keep_alive_interval);
  if (!dialed) {
    failure = Failure(route.proxy ? "proxyconnect tcp: " + dialed.error() : dialed.error());
    co_return nullptr;
  }
  error_code ignored;
  tcp protocol = dialed->local_endpoint(ignored).protocol();
  auto conn = std::make_unique<Conn>(std::move(*dialed), protocol);
  conn->transport = transport;
  conn->key = route.key;
  co_return conn;
}

// ---------------------------------------------------------------------------
// Sending a request.

// WritePiece writes a piece of the request: the header first when `head` is
// given, then data in the body's framing, and the last chunk when `last`.
asio::awaitable<error_code> WritePiece(tcp::socket& socket, const std::string* head, Framing framing,
                                       asio::const_buffer data, bool last) {
  char size_line[24];
  std::array<asio::const_buffer, 5> parts{};
  std::size_t count = 0;
  if (head) parts[count++] = asio::buffer(*head);
  if (framing == Framing::chunked && data.size() > 0) {
    char* end = std::to_chars(size_line, size_line + sizeof size_line - 2, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    parts[count++] = asio::buffer(size_line, static_cast<std::size_t>(end - size_line));
    parts[count++] = data;
    parts[count++] = asio::buffer("\r\n", 2);
  } else if (data.size() > 0) {
    parts[count++] = data;
  }
  if (framing == Framing::chunked && last) parts[count++] = asio::buffer("0\r\n\r\n", 5);
  std::span<const asio::const_buffer> buffers(parts.data(), count);
  std::size_t sent = 0;
  error_code ec;
  if (!WriteNow(socket, buffers, sent, ec)) {
    std::tie(ec, sent) = co_await WriteRest(socket, buffers, sent);
  }
  co_return ec;
}

// SendRequest writes the header with the first piece of the body and each
// chunk as it comes, so a slow body reaches the peer while it is still being
// read. The probe, when given, holds the body's first bytes. body_started
// tells whether bytes were taken from the body stream.
asio::awaitable<std::optional<RoundTripError>> SendRequest(
    tcp::socket& socket, const std::string& head, Framing framing, std::uint64_t length,
    BodyReader* body, FirstByte* probe, std::optional<CopyBuffer>& chunk, bool& body_started) {
  if (framing == Framing::none) {
    if (auto ec = co_await WritePiece(socket, &head, framing, {}, true)) co_return WriteFailure(ec);
    co_return std::nullopt;
  }
  if (!chunk) chunk.emplace();
  const std::string* header = &head;
  std::uint64_t remaining = length;
  for (bool first = true;; first = false) {
    std::size_t n = 0;
    error_code rec;
    if (first && probe) {
      co_await AwaitProbe(*probe, Clock::duration::max());
      rec = probe->ec;
      n = probe->n;
      if (n > 0) std::memcpy(chunk->data(), probe->bytes.data(), n);
    } else {
      std::size_t want = chunk->size();
      if (framing == Framing::length) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
      }
      std::tie(rec, n) = co_await body->ReadSome(asio::buffer(chunk->data(), want));
    }
    if (n > 0) body_started = true;
    // Close without the last chunk: the peer must see an unfinished
    // request, never a complete one.
    if (rec) co_return BodyFailure(rec);
    bool last;
    if (framing == Framing::length) {
      if (n == 0) co_return ShortBody(remaining);
      remaining -= n;
      last = remaining == 0;
    } else {
      // A stream known to be at its end gets its last chunk in the same
      // write, so the peer sees the whole request at once.
      last = n == 0 || body->AtEnd();
    }
    if (auto ec = co_await WritePiece(socket, header, framing, asio::buffer(chunk->data(), n), last)) {
      co_return WriteFailure(ec);
    }
    header = nullptr;
    if (last) co_return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// The exchange.

struct Transport::Exchange {
  const ClientRequest& request;
  bool ask_gzip;
  boost::system::result<ClientResponse, RoundTripError> result{
      boost::system::in_place_error, RoundTripError{"no exchange", false}};
};

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), id_(next_transport_id.fetch_add(1)) {}

std::size_t Transport::IdleConnections(std::string_view host_port) const {
  return Pool().Count(id_, host_port);
}

asio::awaitable<boost::system::result<ClientResponse, RoundTripError>> Transport::RoundTrip(
    const ClientRequest& request, bool ask_gzip) {
  Exchange exchange{request, ask_gzip};
  co_await Run(exchange);
  co_return std::move(exchange.result);
}

asio::awaitable<void> Transport::Run(Exchange& exchange) {
  using Result = boost::system::result<ClientResponse, RoundTripError>;
  auto fail = [&exchange](RoundTripError failure) {
    exchange.result = Result(boost::system::in_place_error, std::move(failure));
  };
  const ClientRequest& request = exchange.request;
  Route route;
  if (auto refused = PlanRoute(request, options_, route)) co_return fail(Failure(std::move(*refused)));
  const std::string& method = route.method;
  auto ex = co_await asio::this_coro::executor;

  // The body's framing, perhaps after waiting for its first byte.
  std::shared_ptr<BodyReader> body = request.body;
  if (body && body->NoBody()) body = nullptr;
  Framing framing = Framing::none;
  std::uint64_t length = 0;
  std::shared_ptr<FirstByte> probe;
  if (body) {
    if (auto known = body->KnownLength()) {
      length = *known;
      framing = length > 0 ? Framing::length : Framing::none;
    } else if (ProbesFirstByte(method)) {
      probe = std::make_shared<FirstByte>(ex);
      asio::co_spawn(ex, Probe(probe, body), asio::detached);
      if (co_await AwaitProbe(*probe, options_.first_byte_wait)) {
        if (probe->ec) co_return fail(BodyFailure(probe->ec));
        framing = probe->n > 0 ? Framing::chunked : Framing::none;
      } else {
        framing = Framing::chunked;
      }
    } else {
      framing = Framing::chunked;
    }
  }
  if (framing == Framing::none) body = nullptr;
  bool close_after = false;
  const std::string head =
      RequestHead(request, route, framing, length, exchange.ask_gzip, options_.user_agent, close_after);

  IdlePool& pool = Pool();
  const PoolLimits limits{options_.max_idle_per_host, options_.max_idle, options_.idle_timeout};
  const bool head_request = method == "HEAD";
  bool body_started = false;  // bytes were taken from the body stream
  std::optional<CopyBuffer> chunk;  // room for the body's pieces, when it has some

  // A fresh connection's failure is final; a reused one may have been closed
  // by the peer just as it was taken, so another try follows when the
  // request can be sent again.
  for (std::size_t attempt = 0;; ++attempt) {
    // A request that can go again on another connection needs no check that
    // the peer still holds this one open: a failure is retried below.
    const bool replayable_now = framing == Framing::none && Idempotent(method);
    std::unique_ptr<Conn> conn = pool.Take(id_, route.key, ex, !replayable_now);
    if (!conn) {
      std::optional<RoundTripError> refused;
      conn = co_await Connect(route, id_, options_, refused);
      if (!conn) {
        if (probe) co_await AwaitProbe(*probe, Clock::duration::max());
        co_return fail(std::move(*refused));
      }
    }
    const bool reused = conn->reused;
    bool answered = false;  // a byte of an answer arrived
    std::optional<RoundTripError> failure = co_await SendRequest(
        conn->socket, head, framing, length, body.get(), probe.get(), chunk, body_started);

    // The answer's header, after any informational answers (100 Continue).
    std::unique_ptr<ResponseParser> parser;
    for (int informational = 0; !failure;) {
      parser = std::make_unique<ResponseParser>();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (head_request) parser->skip(true);
      auto ec = co_await ParseSome(conn->socket, conn->buffer, *parser);  // stops after the header
      answered = answered || parser->got_some() || conn->buffer.size() > 0;
      if (ec) {
        failure = HeaderFailure(ec);
        break;
      }
      unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        if (++informational > kMaxInformational) {
          failure = Failure("too many 1xx informational answers");
        }
        continue;
      }
      break;
    }

    if (failure) {
      error_code ignored;
      conn->socket.close(ignored);
      bool replayable = !body_started && !failure->body_failed;
      if (!replayable && body && body_started && !failure->body_failed) {
        if (auto again = body->Reopen()) {
          body = std::move(again);
          probe.reset();  // the reopened stream starts at its first byte
          body_started = false;
          replayable = true;
        }
      }
      bool may_retry = reused && !answered && replayable &&
                       (framing == Framing::none || Idempotent(method)) &&
                       attempt <= options_.max_idle_per_host;
      if (may_retry) continue;
      if (probe) co_await AwaitProbe(*probe, Clock::duration::max());
      co_return fail(std::move(*failure));
    }

    exchange.result = Result(boost::system::in_place_value,
                             MakeResponse(std::move(conn), std::move(parser), pool, limits, close_after));
    co_return;
  }
}

}  // namespace web
