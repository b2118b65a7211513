// memory_release.hpp: gives the memory of a burst of connections back to the
// system once most of them have closed.
#pragma once

namespace web {

// ConnectionCount counts one live connection while it exists. When the count
// falls to a quarter of its high mark, and that mark was at least a few
// hundred, the memory the closed connections freed is handed back to the
// system: the allocator keeps freed memory of its per-thread arenas
// otherwise, resident for good after a burst (bench/history.md, section 10,
// "Memory after a burst"). A connection costs two atomic counts; the hand-back
// runs once per quartering, never on a request's path.
class ConnectionCount {
 public:
  ConnectionCount();
  ~ConnectionCount();
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
};

}  // namespace web
