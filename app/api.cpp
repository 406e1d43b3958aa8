#include "app/api.h"

#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>


#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kes {

void Activity::touch(TimePoint now) {
  std::lock_guard lk(mu_);
  last_ = now;
  pageActive_ = true;
}

Activity::Sample Activity::sample(TimePoint now, std::chrono::nanoseconds clearAfter) {
  std::lock_guard lk(mu_);
  Sample s;
  s.idle = now - last_;
  s.wasActive = pageActive_;
  if (s.idle > clearAfter) pageActive_ = false;
  return s;
}

TimePoint Activity::last() const {
  std::lock_guard lk(mu_);
  return last_;
}

bool Activity::pageActive() const {
  std::lock_guard lk(mu_);
  return pageActive_;
}

bool localHost(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return host.size() >= 10 && host.rfind("127.0.0.1:", 0) == 0;
}

bool tokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is compared whatever the first difference, so the time
  // taken says nothing about how much of a guess was right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

void jsonOut(httplib::Response& res, const Json& value) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(value) + "\n", "application/json");
}

std::string okErrText(const std::string& err) {
  if (err.find("canceled") != std::string::npos || err.find("exit status 1") != std::string::npos)
    return "uac";
  return err;
}

void okErr(httplib::Response& res, const std::optional<std::string>& err) {
  Json j = Json::object();
  if (!err) {
    j["ok"] = true;
  } else {
    j["ok"] = false;
    j["error"] = okErrText(*err);
  }
  jsonOut(res, j);
}

std::optional<Json> readBody(const Call& call) {
  auto v = parseFirstValue(call.body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

Json readIn(const Call& call) { return readBody(call).value_or(Json::object()); }

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

std::string uiPage(std::string_view html, std::string_view iconB64) {
  static constexpr std::string_view kMark = "{{ICON}}";
  const std::string url = "data:image/png;base64," + std::string(iconB64);
  std::string out;
  out.reserve(html.size() + url.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = html.find(kMark, pos);
    if (hit == std::string_view::npos) break;
    out.append(html.substr(pos, hit - pos));
    out += url;
    pos = hit + kMark.size();
  }
  out.append(html.substr(pos));
  return out;
}

Api::Api(std::string token, Activity& activity, std::function<TimePoint()> now)
    : token_(std::move(token)), activity_(activity), now_(std::move(now)) {}

bool Api::guardPasses(const httplib::Request& req) const {
  return localHost(req) && req.has_header("X-Token") &&
         tokenEquals(req.get_header_value("X-Token"), token_);
}

bool Api::pageAllowed(const httplib::Request& req) const {
  return localHost(req) && req.path == "/" && req.has_param("t") &&
         tokenEquals(req.get_param_value("t"), token_);
}

Handler Api::guard(Handler h) const {
  return [this, h = std::move(h)](Call& c) {
    if (!guardPasses(c.req)) {
      refuse(c.res, 403, "forbidden");
      return;
    }
    activity_.touch(now_());
    h(c);
  };
}

Handler Api::post(Handler h) {
  return [h = std::move(h)](Call& c) {
    if (c.req.method != "POST") {
      refuse(c.res, 405, "method");
      return;
    }
    h(c);
  };
}

void Api::install(std::vector<Route> table) {
  for (auto& r : table) {
    table_.emplace_back(r.path, r.method);
    Entry e;
    if (r.path == "/") {
      e.gate = Gate::Page;
      e.handler = [this, h = std::move(r.handler)](Call& c) {
        if (!pageAllowed(c.req)) {
          refuse(c.res, 403, "forbidden");
          return;
        }
        h(c);
      };
    } else {
      e.gate = Gate::Guard;
      e.handler = guard(r.method == Method::Post ? post(std::move(r.handler)) : std::move(r.handler));
    }
    routes_[r.path] = std::move(e);
  }
}

std::vector<std::pair<std::string, Method>> Api::table() const { return table_; }

void Api::route(const std::string& path, Handler h) { routes_[path] = Entry{Gate::None, std::move(h)}; }

const Api::Entry* Api::find(const std::string& path) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find("/");
  return it == routes_.end() ? nullptr : &it->second;
}

void Api::dispatch(Call& call) const {
  const Entry* e = find(call.req.path);
  if (!e) {
    refuse(call.res, 403, "forbidden");
    return;
  }
  e->handler(call);
}

bool Api::refuseEarly(const httplib::Request& req, httplib::Response& res) const {
  const Entry* e = find(req.path);
  const bool passes = !e                      ? false
                      : e->gate == Gate::Guard ? guardPasses(req)
                      : e->gate == Gate::Page  ? pageAllowed(req)
                                               : true;
  if (!passes) {
    refuse(res, 403, "forbidden");
    return true;
  }
  if (req.has_header("Content-Encoding")) {
    refuse(res, 415, "encoding");
    return true;
  }
  return false;
}

namespace {

// Each connection runs on its own thread; the process ends without
// stopping them, so they are detached.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

#ifdef _WIN32
using IoSize = int;
constexpr int kSendFlags = 0;
int pollOne(socket_t s, short events, int ms) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, ms);
}
void closeSocket(socket_t s) {
  ::shutdown(s, SD_BOTH);
  ::closesocket(s);
}
void shutdownWrite(socket_t s) { ::shutdown(s, SD_SEND); }
void endSocket(socket_t s) { ::shutdown(s, SD_BOTH); }
#else
using IoSize = std::size_t;
constexpr int kSendFlags = MSG_NOSIGNAL;
int pollOne(socket_t s, short events, int ms) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, ms);
}
void closeSocket(socket_t s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}
void shutdownWrite(socket_t s) { ::shutdown(s, SHUT_WR); }
void endSocket(socket_t s) { ::shutdown(s, SHUT_RDWR); }
#endif

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The methods the library's request parser takes; any other request line
// is handed to it as TRACE and given back its own method before routing.
bool parserKnows(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
    if (m == k) return true;
  return false;
}
// The methods the server registers handlers for; the rest are answered
// before routing.
bool registered(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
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

// A connection's stream: bytes read ahead while looking for the end of the
// request head are handed out first, then the socket's.
class BufferedSocket : public httplib::Stream {
 public:
  BufferedSocket(socket_t s, int readMs, int writeMs) : s_(s), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override { return pos_ < buf_.size() || pollOne(s_, POLLIN, readMs_) > 0; }
  bool is_writable() const override { return pollOne(s_, POLLOUT, writeMs_) > 0; }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      const size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
      return static_cast<ssize_t>(n);
    }
    if (pollOne(s_, POLLIN, readMs_) <= 0) return -1;
    return ::recv(s_, ptr, static_cast<IoSize>(size), 0);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(s_, ptr, static_cast<IoSize>(size), kSendFlags);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  socket_t socket() const override { return s_; }

  bool buffered() const { return pos_ < buf_.size(); }
  // Reads until the buffer holds a whole request head (or 16 KiB of one,
  // which the parser then refuses); false when the peer sent nothing.
  bool fillHead() {
    constexpr size_t kHeadLimit = 16384;
    while (head().find("\r\n\r\n") == std::string_view::npos && buf_.size() - pos_ < kHeadLimit) {
      char chunk[4096];
      if (pollOne(s_, POLLIN, readMs_) <= 0) break;
      auto n = ::recv(s_, chunk, static_cast<IoSize>(sizeof chunk), 0);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return buffered();
  }
  // When the request line's method is one the parser would refuse, it is
  // replaced by TRACE and the original is returned; empty otherwise.
  std::string renameUnknownMethod() {
    std::string_view h = head();
    const size_t sp = h.find(' ');
    const size_t eol = h.find("\r\n");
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
    shutdownWrite(s_);
    char sink[8192];
    std::size_t total = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (total < (1u << 20) && std::chrono::steady_clock::now() < until && pollOne(s_, POLLIN, 200) > 0) {
      auto n = ::recv(s_, sink, static_cast<IoSize>(sizeof sink), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string_view head() const { return std::string_view(buf_).substr(pos_); }
  socket_t s_;
  int readMs_, writeMs_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

// The library's server with a connection loop of its own, so that every
// request line reaches the routing hooks. It knows its open connections:
// destroying it ends them and waits until their threads are done with it.
class ApiHttpServer : public httplib::Server {
 public:
  ~ApiHttpServer() override {
    std::unique_lock lk(mu_);
    for (socket_t s : open_) endSocket(s);
    gone_.wait(lk, [this] { return open_.empty(); });
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lk(mu_);
      open_.insert(sock);
    }
    const bool ret = serveConnection(sock);
    // Under the lock: the destructor may end this server as soon as it
    // sees the set empty, condition variable included.
    std::lock_guard lk(mu_);
    open_.erase(sock);
    closeSocket(sock);
    gone_.notify_all();
    return ret;
  }

  bool serveConnection(socket_t sock) {
    BufferedSocket s(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                     toMs(write_timeout_sec_, write_timeout_usec_));
    bool ret = false;
    bool linger = false;
    for (std::size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      if (!s.buffered() && pollOne(sock, POLLIN, static_cast<int>(keep_alive_timeout_sec_ * 1000)) <= 0) break;
      if (!s.fillHead()) break;
      Turn turn;
      turn.method = s.renameUnknownMethod();
      tTurn = &turn;
      bool closed = false;
      ret = process_request(s, count == 1, closed, [&turn](httplib::Request& req) {
        if (!turn.method.empty()) req.method = turn.method;
      });
      tTurn = nullptr;
      if (turn.closeAfter) linger = true;
      if (!ret || closed || turn.closeAfter) break;
    }
    if (linger) s.lingeringClose();
    return ret;
  }

  std::mutex mu_;
  std::condition_variable gone_;
  std::set<socket_t> open_;
};

namespace {

// Before any body is read: the guard, the refusal of encoded bodies, and
// methods that have no handler of the library's are answered here. Such
// answers end the connection, since an unread body may follow.
void addEarlyAnswers(httplib::Server& svr, const Api& api) {
  auto endAfter = [] {
    if (tTurn) tTurn->closeAfter = true;
  };
  svr.set_pre_routing_handler([&api, endAfter](const httplib::Request& req, httplib::Response& res) {
    if (api.refuseEarly(req, res)) {
      endAfter();
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!registered(req.method)) {
      Call c{req, res, {}};
      api.dispatch(c);
      endAfter();
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A client waiting for "100 Continue" learns of a refusal before it sends.
  svr.set_expect_100_continue_handler([&api, endAfter](const httplib::Request& req, httplib::Response& res) {
    if (!api.refuseEarly(req, res)) return 100;
    endAfter();
    return res.status;
  });
}

// Every method the library routes goes to the table, bodies read first.
void addHandlers(httplib::Server& svr, const Api& api) {
  auto plain = [&api](const httplib::Request& req, httplib::Response& res) {
    Call c{req, res, {}};
    api.dispatch(c);
  };
  // Bodies are read through a reader so at most kMaxBody bytes are kept;
  // the rest is drained, which keeps the connection usable.
  auto withBody = [&api](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    Call c{req, res, {}};
    auto keep = [&c](const char* data, std::size_t len) {
      if (c.body.size() < kMaxBody) c.body.append(data, std::min(len, kMaxBody - c.body.size()));
      return true;
    };
    // A request with neither a length nor chunked encoding has no body;
    // the library would otherwise read until the peer closes.
    const bool hasBody = req.has_header("Content-Length") ||
                         req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (!hasBody) {
    } else if (req.is_multipart_form_data()) {
      reader([](const httplib::MultipartFormData&) { return true; }, keep);
    } else {
      reader(keep);
    }
    api.dispatch(c);
  };
  svr.Get(".*", plain);
  svr.Options(".*", plain);
  svr.Post(".*", withBody);
  svr.Put(".*", withBody);
  svr.Patch(".*", withBody);
  svr.Delete(".*", withBody);
}

}  // namespace

HttpServer::HttpServer(const Api& api) : api_(api), svr_(std::make_unique<ApiHttpServer>()) {
  svr_->new_task_queue = [] { return new ThreadPerConnection; };
  // No read or write time-outs of our own beyond what keeps a dead peer
  // from holding a thread for ever.
  svr_->set_read_timeout(std::chrono::hours(1));
  svr_->set_write_timeout(std::chrono::hours(1));
  svr_->set_keep_alive_max_count(1000);
  // Headers and body go out as two writes; without this the body waits for
  // the peer's delayed acknowledgement (about 40 ms) on every keep-alive
  // request.
  svr_->set_tcp_nodelay(true);
  addEarlyAnswers(*svr_, api_);
  addHandlers(*svr_, api_);
}

HttpServer::~HttpServer() = default;

std::expected<int, std::string> HttpServer::listen() {
  int port = svr_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(std::string("listen tcp 127.0.0.1:0: cannot bind"));
  return port;
}

bool HttpServer::serve() { return svr_->listen_after_bind(); }

void HttpServer::stop() { svr_->stop(); }

}  // namespace kes
