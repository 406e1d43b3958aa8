#include "app/server.h"

#include "core/worker.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kes {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The accept loop hands each socket straight to process_and_close_socket,
// which starts the connection's thread itself, so the loop never blocks on
// a request and no thread is started for a connection that gets no room.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The methods the library's request parser takes.
bool parserKnows(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
    if (m == k) return true;
  return false;
}
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What the connection loop and the routing hooks share about the request
// being handled on this thread.
struct Turn {
  std::string method;       // the request's own method when it was renamed
  bool closeAfter = false;  // the connection ends after this answer
};
thread_local Turn* tTurn = nullptr;

// A connection's byte stream with a deadline on every wait: reads give up
// at the deadline of the current phase (headers, then body), writes when
// the peer has not taken the answer in time. Bytes read ahead while looking
// for the end of the request head are handed out first.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(platform::Socket s, milliseconds writeTimeout) : s_(s), writeTimeout_(writeTimeout) {}

  // Starts a read phase that must end by `d`; the next answer gets a fresh
  // write deadline.
  void readUntil(SteadyClock::time_point d) {
    readDeadline_ = d;
    writeDeadline_.reset();
  }
  bool buffered() const { return pos_ < buf_.size(); }
  // A read ran out of time or failed: what follows on the connection can no
  // longer be told apart from the cut-off request, so it is closed.
  bool broken() const { return broken_; }

  bool is_readable() const override { return buffered() || waitRead(); }
  bool is_writable() const override {
    if (!writeDeadline_) writeDeadline_ = SteadyClock::now() + writeTimeout_;
    return waitFor(*writeDeadline_, true);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (buffered()) {
      const std::size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
      return static_cast<ssize_t>(n);
    }
    if (!waitRead()) {
      broken_ = true;
      return -1;
    }
    long n = platform::recvSome(s_, ptr, size);
    if (n <= 0) broken_ = true;
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return platform::sendSome(s_, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = platform::socketAddress(s_, true);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = platform::socketAddress(s_, false);
  }
  socket_t socket() const override { return s_; }

  // Reads until the buffer holds a whole request head (or 16 KiB of one,
  // which the parser then refuses) or the header deadline passes; false
  // when the peer sent nothing.
  bool fillHead() {
    constexpr std::size_t kHeadLimit = 16384;
    while (head().find("\r\n\r\n") == std::string_view::npos && buf_.size() - pos_ < kHeadLimit) {
      char chunk[4096];
      if (!waitRead()) break;
      long n = platform::recvSome(s_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return buffered();
  }
  // When the request line's method is one the parser would refuse, it is
  // replaced by TRACE and the original is returned; empty otherwise.
  std::string renameUnknownMethod() {
    std::string_view h = head();
    const std::size_t sp = h.find(' ');
    const std::size_t eol = h.find("\r\n");
    if (sp == std::string_view::npos || sp == 0 || (eol != std::string_view::npos && sp > eol)) return {};
    std::string method(h.substr(0, sp));
    for (char c : method)
      if (!tokenChar(c)) return {};
    if (parserKnows(method)) return {};
    buf_.replace(pos_, sp, "TRACE");
    return method;
  }
  // After the answer: no more writes, and what the peer still sends is read
  // and dropped for a moment, so the answer is not lost to a reset.
  void lingeringClose() {
    platform::shutdownSend(s_);
    char sink[8192];
    std::size_t total = 0;
    const auto until = SteadyClock::now() + std::chrono::seconds(1);
    while (total < (1u << 20) && SteadyClock::now() < until &&
           platform::waitSocket(s_, false, milliseconds(200)) == platform::SocketWait::Ready) {
      long n = platform::recvSome(s_, sink, sizeof sink);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string_view head() const { return std::string_view(buf_).substr(pos_); }
  bool waitRead() const { return waitFor(readDeadline_, false); }
  bool waitFor(SteadyClock::time_point d, bool forWrite) const {
    auto left = std::chrono::ceil<milliseconds>(d - SteadyClock::now());
    if (left.count() <= 0) return false;
    return platform::waitSocket(s_, forWrite, left) == platform::SocketWait::Ready;
  }

  platform::Socket s_;
  milliseconds writeTimeout_;
  SteadyClock::time_point readDeadline_{};
  mutable std::optional<SteadyClock::time_point> writeDeadline_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace

std::size_t defaultMaxConnections() {
  auto limit = platform::descriptorLimit();
  if (!limit) return 256;
  return std::clamp<std::size_t>(*limit / 4, 16, 256);
}

BoundedServer::BoundedServer(ServerLimits limits) : limits_(limits) {
  new_task_queue = [] { return new InlineQueue; };
}

BoundedServer::~BoundedServer() {
  // The program's server lives as long as the process; a test's server
  // waits here for the connection threads, which refer to it, parked ones
  // included.
  std::unique_lock lk(mu_);
  stopping_ = true;
  work_.notify_all();
  for (const auto& c : conns_) {
    c->closing = true;
    platform::shutdownSocket(c->sock);
  }
  freed_.wait(lk, [this] { return conns_.empty() && threads_ == 0; });
}

std::expected<int, Error> BoundedServer::bindLoopback() {
  auto l = platform::listenLoopback();
  if (!l) return std::unexpected(l.error());
  svr_sock_ = l->sock;
  return l->port;
}

BoundedServer::Census BoundedServer::census() const {
  std::lock_guard lk(mu_);
  Census n;
  for (const auto& c : conns_) {
    if (c->state == State::Idle) ++n.idle;
    else if (c->state == State::Reading) ++n.reading;
    else ++n.busy;
  }
  return n;
}

std::size_t BoundedServer::peakConnections() const {
  std::lock_guard lk(mu_);
  return peak_;
}

std::size_t BoundedServer::parkedThreads() const {
  std::lock_guard lk(mu_);
  return parked_;
}

BoundedServer::ConnPtr BoundedServer::victim() const {
  // Idle connections first (nothing of a request has come), then those
  // still sending headers or a body; a running handler is never cut off.
  // The one that has waited longest in its state goes first.
  for (State want : {State::Idle, State::Reading}) {
    ConnPtr best;
    for (const auto& c : conns_) {
      if (c->closing || c->state != want) continue;
      if (!best || c->since < best->since) best = c;
    }
    if (best) return best;
  }
  return nullptr;
}

void BoundedServer::refuseBusy(platform::Socket sock) {
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nbusy\n";
  (void)platform::sendSome(sock, kBusy, sizeof kBusy - 1);
  platform::shutdownSocket(sock);
  platform::closeSocket(sock);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_shared<Conn>();
  c->sock = static_cast<platform::Socket>(sock);
  c->since = SteadyClock::now();
  {
    std::unique_lock lk(mu_);
    // Make room: close the best victim and wait for its thread to let go of
    // it, so the cap bounds descriptors as well as threads. A victim wakes
    // at once (its socket is shut down), so the waits are short.
    for (int waits = 0; conns_.size() >= limits_.maxConnections; ++waits) {
      bool anyClosing = std::any_of(conns_.begin(), conns_.end(), [](const ConnPtr& x) { return x->closing; });
      ConnPtr v = anyClosing ? nullptr : victim();
      if (v) {
        v->closing = true;
        platform::shutdownSocket(v->sock);
      }
      if ((!anyClosing && !v) || waits >= 50) {
        // Every connection is running a handler: this one is told "busy".
        lk.unlock();
        refuseBusy(c->sock);
        return false;
      }
      freed_.wait_for(lk, milliseconds(100));
    }
    conns_.push_back(c);
    peak_ = std::max(peak_, conns_.size());
    // A thread whose connection ended takes this one: no thread is started
    // per connection for a client that connects for every request.
    if (parked_ > handoff_.size()) {
      handoff_.push_back(c);
      work_.notify_one();
      return true;
    }
    ++threads_;
  }
  if (!spawn([this, c] { run(c); })) {
    {
      std::lock_guard lk(mu_);
      conns_.remove(c);
      --threads_;
    }
    freed_.notify_all();
    refuseBusy(c->sock);
    return false;
  }
  return true;
}

void BoundedServer::setState(const ConnPtr& c, State s) {
  std::lock_guard lk(mu_);
  c->state = s;
  c->since = SteadyClock::now();
}

void BoundedServer::endAfterAnswer() {
  if (tTurn) tTurn->closeAfter = true;
}

void BoundedServer::run(ConnPtr c) {
  std::unique_lock lk(mu_, std::defer_lock);
  for (;;) {
    serve(c);
    c.reset();
    lk.lock();
    if (stopping_ || parked_ >= kParkedAtMost) break;
    ++parked_;
    work_.wait_for(lk, kParkFor, [this] { return !handoff_.empty() || stopping_; });
    --parked_;
    // Handed over, it is served even while stopping: the server waits for
    // its connections to end, and this one ends at once then.
    if (handoff_.empty()) break;
    c = std::move(handoff_.front());
    handoff_.pop_front();
    lk.unlock();
  }
  --threads_;
  // Notified under the lock: once it is released the server may be gone.
  freed_.notify_all();
}

void BoundedServer::serve(const ConnPtr& c) {
  DeadlineStream strm(c->sock, limits_.writeTimeout);
  bool linger = false;
  for (std::size_t left = limits_.keepAliveMaxCount; left > 0 && is_running(); --left) {
    setState(c, State::Idle);
    if (!strm.buffered() &&
        platform::waitSocket(c->sock, false, limits_.keepAliveTimeout) != platform::SocketWait::Ready)
      break;
    {
      std::lock_guard lk(mu_);
      if (c->closing) break;
    }
    setState(c, State::Reading);
    strm.readUntil(SteadyClock::now() + limits_.headerTimeout);
    if (!strm.fillHead()) break;
    Turn turn;
    turn.method = strm.renameUnknownMethod();
    tTurn = &turn;
    bool closed = false;
    bool ok = process_request(strm, left == 1, closed, [&](httplib::Request& req) {
      // Headers are in: the handler runs (and reads the body) from here.
      if (!turn.method.empty()) req.method = turn.method;
      setState(c, State::Busy);
      strm.readUntil(SteadyClock::now() + limits_.bodyTimeout);
    });
    tTurn = nullptr;
    if (turn.closeAfter) linger = true;
    if (!ok || closed || strm.broken() || turn.closeAfter) break;
  }
  if (linger) {
    // Idle again: a connection that only drains may make room for others.
    setState(c, State::Idle);
    strm.lingeringClose();
  }
  finish(c);
}

void BoundedServer::finish(const ConnPtr& c) {
  // Closed under the lock, together with leaving the table: once closed,
  // its number can be reused, and nobody may shut it down any more.
  std::lock_guard lk(mu_);
  conns_.remove(c);
  platform::shutdownSocket(c->sock);
  platform::closeSocket(c->sock);
  // Notified under the lock: once it is released the server may be gone.
  freed_.notify_all();
}

}  // namespace kes
