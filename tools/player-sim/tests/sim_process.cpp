// sim_process.cpp: the built player-sim as a child process of a test, and a small HTTP client for it.
#include "sim_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace simtest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Both descriptors are the parent's read ends of the child's pipes. There is no destructor, so
// whoever receives a Child must close them and reap pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on stdout and stderr
  // lack the flag and stay open. A write end inherited by some other child would hold back
  // end-of-file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    std::string binary = PLAYER_SIM_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    // argv points into binary and copies, so neither may change before execv.
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. A failed exec thus
    // shows up as exit status 127.
    _exit(127);
  }
  // The parent must drop its write ends, or reads would never report end-of-file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// WaitOrKill reaps pid within timeout, killing it when it overstays.
int WaitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

// Drains both pipes together, because a child blocked on one full pipe would never finish. Reading
// and reaping share one deadline: if the pipes close after 1200 ms of 5000, about 3800 ms remain
// for the exit.
Finished RunToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  Child child = Spawn(args);
  Finished finished;
  auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && Clock::now() < deadline) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // With 0.4 ms left the cast gives 0, which is raised to 1. A negative value would make poll
    // wait forever.
    if (poll(fds, 2, std::max(left, 1)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP also leads to a read, since output may still be buffered after the child closes
      // its end; only a read of 0 or less retires the descriptor. poll ignores entries whose fd is
      // -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? finished.out : finished.err).append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  finished.exit_status = WaitOrKill(child.pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::max(deadline - Clock::now(), Clock::duration(0))));
  return finished;
}

SimProcess::SimProcess(std::vector<std::string> extra_args) {
  // Port 0 lets the kernel pick a free port, so the real one has to be read back from the first
  // output line.
  std::vector<std::string> args = {"--address", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Child child = Spawn(args);
  pid_ = child.pid;
  out_fd_ = child.out;
  close(child.err);  // its stderr goes nowhere; a failing start shows as no line
  auto deadline = Clock::now() + 10s;
  pollfd fd = {out_fd_, POLLIN, 0};
  while (first_line_.find('\n') == std::string::npos && Clock::now() < deadline) {
    // Waiting in 100 ms slices gets the deadline rechecked while the child is silent.
    if (poll(&fd, 1, 100) <= 0) continue;
    char c;
    // Reading single bytes stops exactly at the newline. End-of-file, as when the child dies
    // early, leaves the line incomplete and leads to the throw below.
    if (read(out_fd_, &c, 1) != 1) break;
    first_line_.push_back(c);
  }
  auto colon = first_line_.rfind(':');
  if (first_line_.find('\n') == std::string::npos || colon == std::string::npos) {
    throw std::runtime_error("player-sim did not start: got \"" + first_line_ + "\"");
  }
  first_line_.pop_back();
  port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(colon + 1)));
}

SimProcess::~SimProcess() {
  // The guard matters because kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    WaitOrKill(pid_, 2000ms);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

json::value Answer::Json() const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return json::value("<not JSON: " + body + ">");
  return v;
}

// io_ must stay declared before stream_, which is built on it.
SimClient::SimClient(std::uint16_t port) : stream_(io_) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto ec = RunBounded(5000ms, [&](auto done) { stream_.async_connect(endpoint, done); });
  if (ec) throw std::runtime_error("connect to player-sim failed: " + ec.message());
}

// Turns one asynchronous operation into a blocking call. op starts it with the handler it is
// given, and run() returns once that handler has stored the result, so locals captured by
// reference outlive the operation. On expiry tcp_stream closes the socket, so the client cannot be
// used for further exchanges.
template <class Op>
boost::system::error_code SimClient::RunBounded(std::chrono::milliseconds timeout, Op op) {
  boost::system::error_code result = asio::error::would_block;
  stream_.expires_after(timeout);
  op([&](boost::system::error_code ec, auto&&...) { result = ec; });
  // run() leaves the context stopped when it finishes; without restart() the next call would
  // return at once with would_block.
  io_.restart();
  io_.run();
  return result;
}

bool SimClient::Send(std::string_view method, std::string_view target, std::optional<std::string> body) {
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  // string_to_verb maps an unfamiliar name to verb::unknown, so the text is set again to send the
  // method exactly as given.
  request.method_string(method);
  request.set(http::field::host, "127.0.0.1");
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *body;
  }
  request.prepare_payload();
  return !RunBounded(5000ms, [&](auto done) { http::async_write(stream_, request, done); });
}

std::optional<Answer> SimClient::Receive(std::chrono::milliseconds timeout) {
  http::response_parser<http::string_body> parser;
  // A body above 16 MiB (16,777,216 bytes) fails the read and gives nullopt. Beast's default limit
  // for responses is 8 MiB.
  parser.body_limit(16 * 1024 * 1024);
  // buffer_ is a member because a read may take in bytes beyond this response, which the next
  // Receive needs.
  if (RunBounded(timeout, [&](auto done) { http::async_read(stream_, buffer_, parser, done); })) return std::nullopt;
  const auto& response = parser.get();
  return Answer{response.result_int(), response.body(), std::string(response[http::field::content_type]),
                std::string(response[http::field::allow]), response.keep_alive()};
}

Answer SimClient::Call(std::string_view method, std::string_view target, std::optional<std::string> body,
                       std::string_view content_type) {
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.method_string(method);
  request.set(http::field::host, "127.0.0.1");
  if (body) {
    // An empty content_type sends the body with no Content-Type header at all.
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    request.body() = *body;
  }
  request.prepare_payload();
  if (RunBounded(5000ms, [&](auto done) { http::async_write(stream_, request, done); })) return {};
  return Receive().value_or(Answer{});
}

Answer SimClient::Post(std::string_view target, const json::value& body) {
  return Call("POST", target, json::serialize(body));
}

Answer SimClient::Put(std::string_view target, const json::value& body) {
  return Call("PUT", target, json::serialize(body));
}

bool SimClient::Readable(std::chrono::milliseconds timeout) {
  // Bytes already pulled into buffer_ no longer show on the socket, so poll alone would miss them.
  if (buffer_.size() > 0) return true;
  pollfd fd = {stream_.socket().native_handle(), POLLIN, 0};
  // Plain poll leaves the stream's timer alone, so a wait that runs out keeps the connection
  // usable, unlike a timed-out Receive.
  return poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
}

bool SimClient::SendRaw(std::string_view bytes) {
  return !RunBounded(5000ms, [&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
}

bool SimClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  char sink[4096];
  std::size_t got = 0;
  auto ec = RunBounded(timeout, [&](auto done) {
    // This read goes straight to the socket and ignores buffer_. The wrapper keeps the byte count,
    // which RunBounded's handler discards.
    stream_.async_read_some(asio::buffer(sink), [&got, done](boost::system::error_code e, std::size_t n) mutable {
      got = n;
      done(e);
    });
  });
  // A timeout leaves the connection open; data means it was answered.
  return (ec == asio::error::eof || ec == asio::error::connection_reset) && got == 0;
}

}  // namespace simtest
