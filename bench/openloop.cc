// An open-loop load generator for /core.Core/Check over HTTP/2 (nghttp2's
// client session on non-blocking sockets and epoll, no gRPC library).
//
//   openloop [options] HOST:PORT
//     --rate R           calls per second over all connections (open loop)
//     --closed M         closed loop instead: M calls kept busy per connection
//     --connections C    (default 16)
//     --duration S       measured seconds (default 5)
//     --warmup S         seconds run first and not counted (default 1)
//     --threads T        event loops, connections dealt out in turn (default 1)
//     --drain S          how long calls still open at the end may take (default 2)
//     --max-streams N    calls in flight per connection at most, below the peer's own
//                        limit (default 256); the rest wait their turn on the clock
//     --json             one JSON object on standard output instead of text
//
// Open loop: call k is due at start + k / R, on connection k mod C, whether or
// not the calls before it have been answered. Its latency runs from when it
// was due, not from when it went out, to the end of its trailers: a stall of
// the server (or of this process) counts against every call it delays, and a
// call waiting for a free stream (the peer's MAX_CONCURRENT_STREAMS) waits on
// the clock. Closed loop times each call from when it was sent, as h2load does.
//
// Every answer is checked: :status 200, the exact 11-byte message, and in the
// trailers grpc-status 0 and trailer-key: val. Exit status 1 when any call
// failed or was answered wrongly, 3 when all answers were right but some calls
// were still open after the drain (the server did not keep up), else 0.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// HealthCheckRequest{version: "0.4.2"} behind the 5-byte message prefix.
constexpr std::array<uint8_t, 12> kRequest = {0x00, 0x00, 0x00, 0x00, 0x07, 0x0a,
                                              0x05, 0x30, 0x2e, 0x34, 0x2e, 0x32};
// HealthCheckResponse{status: true, message: "ok"} behind its prefix.
constexpr std::array<uint8_t, 11> kResponse = {0x00, 0x00, 0x00, 0x00, 0x06, 0x08,
                                               0x01, 0x12, 0x02, 0x6f, 0x6b};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Log-linear buckets over nanoseconds: exact below 256 ns, then 128 buckets
// per power of two, so a value is known within 1/128 (0.8%) of itself.
class Histogram {
 public:
  static constexpr int kSubBits = 7;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = 2 * kSub + (63 - kSubBits) * kSub;

  Histogram() : counts_(kBuckets, 0) {}

  void Record(int64_t ns) {
    const uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    ++counts_[Index(v)];
    ++count_;
    sum_ += static_cast<double>(v);
    max_ = std::max(max_, v);
  }

  void Merge(const Histogram& other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    max_ = std::max(max_, other.max_);
  }

  uint64_t count() const { return count_; }
  double MeanNs() const { return count_ ? sum_ / static_cast<double>(count_) : 0; }
  uint64_t MaxNs() const { return max_; }

  // The value at quantile q (0..1): the middle of the bucket holding the
  // ceil(q * count)-th smallest value, never above the largest value seen.
  double QuantileNs(double q) const {
    if (count_ == 0) return 0;
    const auto rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) {
        const auto [low, width] = Bounds(i);
        return std::min(static_cast<double>(low) + static_cast<double>(width - 1) / 2.0,
                        static_cast<double>(max_));
      }
    }
    return static_cast<double>(max_);
  }

 private:
  static int Index(uint64_t v) {
    if (v < 2 * kSub) return static_cast<int>(v);
    const int shift = std::bit_width(v) - 1 - kSubBits;  // v >> shift in [kSub, 2 kSub)
    return 2 * kSub + (shift - 1) * kSub + static_cast<int>((v >> shift) - kSub);
  }

  // First value and number of values of bucket i.
  static std::pair<uint64_t, uint64_t> Bounds(int i) {
    if (i < 2 * kSub) return {static_cast<uint64_t>(i), 1};
    const int shift = (i - 2 * kSub) / kSub + 1;
    const uint64_t top = static_cast<uint64_t>((i - 2 * kSub) % kSub) + kSub;
    return {top << shift, uint64_t{1} << shift};
  }

  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  double sum_ = 0;
  uint64_t max_ = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  double rate = 0;
  int closed = 0;
  int connections = 16;
  double duration = 5;
  double warmup = 1;
  int threads = 1;
  double drain = 2;
  uint32_t max_streams = 256;
  bool json = false;
};

// What went wrong, by kind; any of these fails the run.
struct Errors {
  uint64_t status = 0;       // :status other than 200, or none
  uint64_t body = 0;         // message other than the expected bytes
  uint64_t grpc_status = 0;  // grpc-status missing or not 0
  uint64_t trailer = 0;      // trailer-key: val missing
  uint64_t reset = 0;        // stream closed with an error code
  uint64_t lost = 0;         // calls of a connection that failed or was closed
  uint64_t Total() const { return status + body + grpc_status + trailer + reset + lost; }
  void Add(const Errors& o) {
    status += o.status;
    body += o.body;
    grpc_status += o.grpc_status;
    trailer += o.trailer;
    reset += o.reset;
    lost += o.lost;
  }
};

struct Stats {
  Histogram latency;   // calls due (open) or sent (closed) in the measured window
  Histogram send_lag;  // due to HEADERS written, same calls (open loop only)
  Histogram late;      // due to seen by this process's loop: our own lag, not the server's
  Errors errors;
  uint64_t sent = 0;          // requests whose HEADERS went out, warm-up included
  uint64_t answered = 0;      // calls closed by the server, right or wrong
  uint64_t ok = 0;            // of those, the right answers
  uint64_t completed_in = 0;  // answers that arrived inside the measured window
  uint64_t unfinished = 0;    // calls still open or queued when the drain ended
  std::string first_error;
};

struct Call {
  Call* prev = nullptr;  // the connection's open calls
  Call* next = nullptr;
  int64_t due = 0;  // open loop: when it was due; closed loop: when submitted
  bool status_ok = false;
  bool in_trailers = false;
  bool grpc_ok = false;
  bool trailer_ok = false;
  bool grpc_seen = false;
  size_t body_len = 0;
  std::array<uint8_t, kResponse.size()> body{};
};

class Loop;

class Connection {
 public:
  Connection(Loop* loop, int fd, std::string authority);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool dead() const { return dead_; }
  size_t active() const { return active_; }
  size_t queued() const { return queue_.size(); }

  // Waits (blocking, bounded) for the server's SETTINGS so that its stream
  // limit is known before the clock starts.
  bool Handshake(std::string* error);
  void Enqueue(int64_t due) { queue_.push_back(due); }
  void DropQueued() { queue_.clear(); }
  // Submits queued calls while streams are free, then writes what nghttp2 has.
  void Pump();
  void OnReadable();
  void OnWritable() { Flush(); }
  // Now in the loop's epoll set, for reading only.
  void Registered() {
    want_write_ = false;
    Flush();
  }
  // Counts every call still queued or open as unfinished, at its wait so far.
  void Abandon(int64_t now, Stats* stats);

  int index = 0;         // among all connections, which sets its place in the schedule
  int64_t next_due = 0;  // open loop: this connection's next call
  int64_t sequence = 0;  // and its number in the whole schedule

 private:
  static ssize_t OnSend(nghttp2_session*, const uint8_t*, size_t, int, void*) {
    return NGHTTP2_ERR_WOULDBLOCK;  // mem_send is used instead
  }
  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnData(nghttp2_session* session, uint8_t flags, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user);

  void Submit(int64_t due);
  void Flush();
  void Fail(const std::string& why);
  void WantWrite(bool on);
  void Link(Call* call);
  void Unlink(Call* call);

  Loop* loop_;
  int fd_;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  std::deque<int64_t> queue_;
  Call* open_ = nullptr;
  size_t active_ = 0;
  bool dead_ = false;
  bool got_settings_ = false;
  bool want_write_ = false;
  std::string out_;  // bytes nghttp2 produced that the socket has not taken
  size_t out_off_ = 0;
};

class Loop {
 public:
  explicit Loop(const Options& opt) : opt_(opt), epfd_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Loop() { close(epfd_); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Add(std::unique_ptr<Connection> c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd(), &ev);
    c->Registered();
    conns_.push_back(std::move(c));
  }
  // Call k of the whole schedule is due at start + k / rate, on connection k mod C.
  void Start(int64_t start, int64_t measure_from, int64_t end) {
    start_ = start;
    measure_from_ = measure_from;
    end_ = end;
    for (auto& c : conns_) {
      c->sequence = c->index;
      c->next_due = opt_.closed ? 0 : Due(c->sequence);
    }
  }
  void Run();
  int epfd() const { return epfd_; }
  const Options& opt() const { return opt_; }
  Stats& stats() { return stats_; }
  bool Measured(int64_t due) const { return due >= measure_from_ && due < end_; }
  int64_t measure_from() const { return measure_from_; }
  int64_t end() const { return end_; }
  bool closed_loop() const { return opt_.closed > 0; }
  void NoteError(const std::string& what) {
    if (stats_.first_error.empty()) stats_.first_error = what;
  }

 private:
  const Options& opt_;
  // Computed from the start each time, so that rounding does not add up.
  int64_t Due(int64_t sequence) const {
    return start_ + std::llround(static_cast<double>(sequence) * 1e9 / opt_.rate);
  }

  int64_t start_ = 0, measure_from_ = 0, end_ = 0;
  int epfd_;
  std::vector<std::unique_ptr<Connection>> conns_;
  Stats stats_;
};

Connection::Connection(Loop* loop, int fd, std::string authority)
    : loop_(loop), fd_(fd), authority_(std::move(authority)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, OnSend);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  // Large windows, as h2load's, so that flow control never paces the answers.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1U << 30) - 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, (1 << 30) - 1);
}

Connection::~Connection() {
  while (open_ != nullptr) {
    Call* call = open_;
    Unlink(call);
    delete call;
  }
  nghttp2_session_del(session_);
  close(fd_);
}

bool Connection::Handshake(std::string* error) {
  const int64_t deadline = NowNs() + 5'000'000'000;
  Flush();
  while (!got_settings_ && !dead_) {
    if (NowNs() > deadline) {
      *error = "no SETTINGS from the server within 5 s";
      return false;
    }
    usleep(200);
    OnReadable();
    Flush();
  }
  if (dead_) *error = "connection closed during the handshake";
  return !dead_;
}

void Connection::WantWrite(bool on) {
  if (on == want_write_ || dead_) return;
  want_write_ = on;
  epoll_event ev{};
  ev.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  ev.data.ptr = this;
  epoll_ctl(loop_->epfd(), EPOLL_CTL_MOD, fd_, &ev);
}

void Connection::Fail(const std::string& why) {
  if (dead_) return;
  dead_ = true;
  loop_->NoteError(why);
  Stats& s = loop_->stats();
  s.errors.lost += active_ + queue_.size();
  active_ = 0;
  queue_.clear();
  epoll_ctl(loop_->epfd(), EPOLL_CTL_DEL, fd_, nullptr);
}

void Connection::Link(Call* call) {
  call->next = open_;
  if (open_ != nullptr) open_->prev = call;
  open_ = call;
}

void Connection::Unlink(Call* call) {
  if (call->prev != nullptr) call->prev->next = call->next;
  if (call->next != nullptr) call->next->prev = call->prev;
  if (open_ == call) open_ = call->next;
  call->prev = call->next = nullptr;
}

void Connection::Submit(int64_t due) {
  auto* call = new Call;
  call->due = loop_->closed_loop() ? NowNs() : due;
  const std::string_view path = "/core.Core/Check";
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  const nghttp2_nv hdrs[] = {
      nv(":method", "POST"),
      nv(":scheme", "http"),
      nv(":path", path),
      nv(":authority", authority_),
      nv("content-type", "application/grpc"),
      nv("te", "trailers"),
      nv("version", "2.0.1"),
  };
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  const int32_t id = nghttp2_submit_request(session_, nullptr, hdrs, std::size(hdrs), &body, call);
  if (id < 0) {
    delete call;
    Fail(std::string("submit: ") + nghttp2_strerror(id));
    return;
  }
  Link(call);
  ++active_;
}

ssize_t Connection::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source*, void*) {
  // The whole message fits in any frame nghttp2 asks for (at least 16 KiB).
  const size_t n = std::min(length, kRequest.size());
  std::memcpy(buf, kRequest.data(), n);
  *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Connection::Pump() {
  if (dead_) return;
  if (!queue_.empty()) {
    const uint32_t limit = std::min(
        loop_->opt().max_streams,
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    while (!queue_.empty() && active_ < limit && !dead_) {
      const int64_t due = queue_.front();
      queue_.pop_front();
      Submit(due);
    }
  }
  Flush();
}

void Connection::Flush() {
  while (!dead_) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      // Gather what nghttp2 has, up to a bound, into one write.
      while (out_.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Fail(std::string("nghttp2 send: ") + nghttp2_strerror(static_cast<int>(n)));
          return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out_.empty()) {
        WantWrite(false);
        return;
      }
    }
    const ssize_t w = send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WantWrite(true);
        return;
      }
      if (errno == EINTR) continue;
      Fail(std::string("send: ") + std::strerror(errno));
      return;
    }
    out_off_ += static_cast<size_t>(w);
  }
}

void Connection::OnReadable() {
  std::array<uint8_t, 64 * 1024> buf;
  while (!dead_) {
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) {
      Fail("the server closed the connection");
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      Fail(std::string("recv: ") + std::strerror(errno));
      return;
    }
    const ssize_t used = nghttp2_session_mem_recv(session_, buf.data(), static_cast<size_t>(n));
    if (used < 0) {
      Fail(std::string("nghttp2 recv: ") + nghttp2_strerror(static_cast<int>(used)));
      return;
    }
    if (static_cast<size_t>(n) < buf.size()) return;
  }
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* call =
      static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (n == ":status") call->status_ok = v == "200";
    return 0;
  }
  // Trailers: a second HEADERS frame, after the message.
  call->in_trailers = true;
  if (n == "grpc-status") {
    call->grpc_seen = true;
    call->grpc_ok = v == "0";
  } else if (n == "trailer-key") {
    call->trailer_ok = v == "val";
  }
  return 0;
}

int Connection::OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t len, void*) {
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (call == nullptr) return 0;
  if (call->body_len + len <= call->body.size()) {
    std::memcpy(call->body.data() + call->body_len, data, len);
  }
  call->body_len += len;
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    self->got_settings_ = true;
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->Fail("GOAWAY from the server");
  }
  return 0;
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Connection*>(user);
  auto* call =
      static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (call == nullptr) return 0;
  Stats& s = self->loop_->stats();
  ++s.sent;
  if (!self->loop_->closed_loop() && self->loop_->Measured(call->due)) {
    s.send_lag.Record(NowNs() - call->due);
  }
  return 0;
}

int Connection::OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                        void* user) {
  auto* self = static_cast<Connection*>(user);
  std::unique_ptr<Call> call(
      static_cast<Call*>(nghttp2_session_get_stream_user_data(session, stream_id)));
  if (call == nullptr) return 0;
  self->Unlink(call.get());
  if (self->dead_) return 0;  // already counted as lost
  const int64_t now = NowNs();
  --self->active_;
  Stats& s = self->loop_->stats();
  Loop& loop = *self->loop_;
  ++s.answered;
  bool ok = true;
  auto bad = [&](uint64_t* counter, const char* what) {
    ++*counter;
    ok = false;
    loop.NoteError(what);
  };
  if (error_code != 0) {
    bad(&s.errors.reset, "a stream was reset");
  } else {
    if (!call->status_ok) bad(&s.errors.status, ":status was not 200");
    if (call->body_len != kResponse.size() ||
        std::memcmp(call->body.data(), kResponse.data(), kResponse.size()) != 0) {
      bad(&s.errors.body, "the message was not the expected 11 bytes");
    }
    if (!call->grpc_seen || !call->grpc_ok) bad(&s.errors.grpc_status, "grpc-status was not 0");
    if (!call->trailer_ok) bad(&s.errors.trailer, "no trailer-key: val in the trailers");
  }
  if (ok) ++s.ok;
  if (now >= loop.measure_from() && now < loop.end()) ++s.completed_in;
  if (loop.Measured(call->due)) s.latency.Record(now - call->due);
  if (loop.closed_loop() && now < loop.end() && !self->dead_) self->queue_.push_back(0);
  return 0;
}

void Connection::Abandon(int64_t now, Stats* stats) {
  if (dead_) return;  // its calls were counted as lost
  // Calls still queued or open have waited this long at least.
  for (const int64_t due : queue_) {
    ++stats->unfinished;
    if (!loop_->closed_loop() && loop_->Measured(due)) stats->latency.Record(now - due);
  }
  queue_.clear();
  while (open_ != nullptr) {
    Call* call = open_;
    Unlink(call);
    ++stats->unfinished;
    if (loop_->Measured(call->due)) stats->latency.Record(now - call->due);
    delete call;
  }
  active_ = 0;
  dead_ = true;  // the session still knows the streams: nothing more goes out
}

void Loop::Run() {
  const bool closed = closed_loop();
  if (closed) {
    for (auto& c : conns_) {
      for (int i = 0; i < opt_.closed; ++i) c->Enqueue(0);
    }
  }
  const int64_t drain_until = end_ + static_cast<int64_t>(opt_.drain * 1e9);
  std::array<epoll_event, 64> events{};
  for (;;) {
    int64_t now = NowNs();
    int64_t next = drain_until;
    bool busy = false;
    for (auto& c : conns_) {
      if (!closed) {
        while (c->next_due <= now && c->next_due < end_) {
          if (c->dead()) {
            ++stats_.errors.lost;
          } else {
            c->Enqueue(c->next_due);
          }
          if (Measured(c->next_due)) stats_.late.Record(now - c->next_due);
          c->sequence += opt_.connections;
          c->next_due = Due(c->sequence);
        }
        if (c->next_due < end_) next = std::min(next, c->next_due);
      }
      c->Pump();
      if (c->next_due < end_ || c->active() > 0 || c->queued() > 0) busy = !c->dead() || busy;
    }
    if (closed && now >= end_) {
      busy = false;
      for (auto& c : conns_) {
        c->DropQueued();
        busy = busy || (!c->dead() && c->active() > 0);
      }
    }
    if (!busy) {
      // Every connection failed: the calls still to come are lost as well.
      for (auto& c : conns_) {
        for (; !closed && c->next_due < end_; c->next_due = Due(c->sequence)) {
          ++stats_.errors.lost;
          c->sequence += opt_.connections;
        }
      }
      break;
    }
    if (now >= drain_until) {
      for (auto& c : conns_) c->Abandon(now, &stats_);
      break;
    }
    if (closed) next = std::min(next, end_ > now ? end_ : drain_until);
    // Sending took time since `now` was read: wait from the clock as it is.
    const int64_t wait = std::max<int64_t>(0, next - NowNs());
    timespec ts{wait / 1'000'000'000, wait % 1'000'000'000};
    const int n = epoll_pwait2(epfd_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) c->OnReadable();
      if (events[i].events & EPOLLOUT) c->OnWritable();
    }
  }
}

int Connect(const Options& opt, std::string* error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(opt.host.c_str(), opt.port.c_str(), &hints, &res);
  if (rc != 0) {
    *error = std::string("resolve: ") + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    *error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

// p50, p90, p99, p99.9, max and mean in microseconds, as JSON or as text.
std::string Summary(const Histogram& h, bool json) {
  const double v[] = {h.QuantileNs(0.5),
                      h.QuantileNs(0.9),
                      h.QuantileNs(0.99),
                      h.QuantileNs(0.999),
                      static_cast<double>(h.MaxNs()),
                      h.MeanNs()};
  const char* fmt = json ? "{\"p50\": %.1f, \"p90\": %.1f, \"p99\": %.1f, \"p99.9\": %.1f, "
                           "\"max\": %.1f, \"mean\": %.2f}"
                         : "p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f  mean %.2f";
  std::array<char, 256> buf{};
  std::snprintf(buf.data(), buf.size(), fmt, v[0] / 1e3, v[1] / 1e3, v[2] / 1e3, v[3] / 1e3,
                v[4] / 1e3, v[5] / 1e3);
  return buf.data();
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "openloop: %s\n"
               "usage: openloop (--rate R | --closed M) [--connections C] [--duration S]\n"
               "                [--warmup S] [--threads T] [--drain S] [--max-streams N] [--json]\n"
               "                HOST:PORT\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("an option needs a value");
      return argv[++i];
    };
    if (a == "--rate") {
      o.rate = std::atof(value());
    } else if (a == "--closed") {
      o.closed = std::atoi(value());
    } else if (a == "--connections" || a == "-c") {
      o.connections = std::atoi(value());
    } else if (a == "--duration") {
      o.duration = std::atof(value());
    } else if (a == "--warmup") {
      o.warmup = std::atof(value());
    } else if (a == "--threads") {
      o.threads = std::atoi(value());
    } else if (a == "--drain") {
      o.drain = std::atof(value());
    } else if (a == "--max-streams") {
      o.max_streams = static_cast<uint32_t>(std::max(1L, std::strtol(value(), nullptr, 10)));
    } else if (a == "--json") {
      o.json = true;
    } else if (!a.empty() && a[0] == '-') {
      Usage("unknown option");
    } else {
      target = a;
    }
  }
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) Usage("need HOST:PORT");
  o.host = target.substr(0, colon);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  o.port = target.substr(colon + 1);
  if ((o.rate > 0) == (o.closed > 0)) Usage("give one of --rate R and --closed M");
  if (o.connections < 1 || o.threads < 1 || o.duration <= 0 || o.warmup < 0 || o.drain < 0) {
    Usage("bad value");
  }
  o.threads = std::min(o.threads, o.connections);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  // Wake-ups on time: the default 50 us timer slack would delay every send.
  prctl(PR_SET_TIMERSLACK, 1UL);

  std::vector<std::unique_ptr<Loop>> loops;
  // The clock starts once every connection is up and knows the server's limits.
  const std::string authority = opt.host + ":" + opt.port;
  std::vector<int> fds;
  for (int i = 0; i < opt.connections; ++i) {
    std::string error;
    const int fd = Connect(opt, &error);
    if (fd < 0) {
      std::fprintf(stderr, "openloop: connection %d: %s\n", i, error.c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  for (int t = 0; t < opt.threads; ++t) loops.push_back(std::make_unique<Loop>(opt));
  for (int i = 0; i < opt.connections; ++i) {
    Loop* loop = loops[i % opt.threads].get();
    auto c = std::make_unique<Connection>(loop, fds[i], authority);
    c->index = i;
    std::string error;
    if (!c->Handshake(&error)) {
      std::fprintf(stderr, "openloop: connection %d: %s\n", i, error.c_str());
      return 1;
    }
    loop->Add(std::move(c));
  }
  const int64_t start = NowNs() + 1'000'000;
  const int64_t measure_from = start + static_cast<int64_t>(opt.warmup * 1e9);
  const int64_t end = measure_from + static_cast<int64_t>(opt.duration * 1e9);
  for (auto& l : loops) l->Start(start, measure_from, end);
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->Run(); });
  for (auto& th : threads) th.join();

  Stats all;
  for (auto& l : loops) {
    Stats& s = l->stats();
    all.latency.Merge(s.latency);
    all.send_lag.Merge(s.send_lag);
    all.late.Merge(s.late);
    all.errors.Add(s.errors);
    all.sent += s.sent;
    all.answered += s.answered;
    all.ok += s.ok;
    all.completed_in += s.completed_in;
    all.unfinished += s.unfinished;
    if (all.first_error.empty()) all.first_error = s.first_error;
  }
  const double achieved = static_cast<double>(all.completed_in) / opt.duration;
  const Errors& e = all.errors;
  auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  if (opt.json) {
    std::printf(
        "{\"mode\": \"%s\", \"target_rate\": %.0f, \"streams\": %d, \"connections\": %d, "
        "\"threads\": %d, \"warmup_s\": %g, \"duration_s\": %g, \"achieved_rate\": %.1f, "
        "\"measured\": %llu, \"sent\": %llu, \"answered\": %llu, \"ok\": %llu, "
        "\"unfinished\": %llu, \"errors\": %llu, \"error_kinds\": {\"status\": %llu, "
        "\"body\": %llu, \"grpc_status\": %llu, \"trailer\": %llu, \"reset\": %llu, "
        "\"lost\": %llu}, \"latency_us\": %s, \"send_lag_us\": %s, \"late_us\": %s}\n",
        opt.closed ? "closed" : "open", opt.rate, opt.closed, opt.connections, opt.threads,
        opt.warmup, opt.duration, achieved, n(all.latency.count()), n(all.sent), n(all.answered),
        n(all.ok), n(all.unfinished), n(e.Total()), n(e.status), n(e.body), n(e.grpc_status),
        n(e.trailer), n(e.reset), n(e.lost), Summary(all.latency, true).c_str(),
        Summary(all.send_lag, true).c_str(), Summary(all.late, true).c_str());
  } else {
    if (opt.closed) {
      std::printf("closed loop: %d connections x %d streams, %d thread(s)\n", opt.connections,
                  opt.closed, opt.threads);
    } else {
      std::printf("open loop: %.0f calls/s over %d connections, %d thread(s)\n", opt.rate,
                  opt.connections, opt.threads);
    }
    std::printf("warm-up %g s, measured %g s: %.0f calls/s achieved, %llu calls timed\n",
                opt.warmup, opt.duration, achieved, n(all.latency.count()));
    std::printf("latency us: %s\n", Summary(all.latency, false).c_str());
    if (!opt.closed) {
      std::printf("due to written, us: %s\n", Summary(all.send_lag, false).c_str());
      std::printf("due to seen by our loop (our own lag), us: %s\n",
                  Summary(all.late, false).c_str());
    }
    std::printf("calls sent %llu, answered %llu, right %llu, unfinished %llu, errors %llu\n",
                n(all.sent), n(all.answered), n(all.ok), n(all.unfinished), n(e.Total()));
  }
  if (e.Total() > 0) {
    std::fprintf(stderr,
                 "openloop: %llu error(s): status %llu, body %llu, grpc-status %llu, trailer "
                 "%llu, reset %llu, lost %llu; first: %s\n",
                 n(e.Total()), n(e.status), n(e.body), n(e.grpc_status), n(e.trailer), n(e.reset),
                 n(e.lost), all.first_error.c_str());
    return 1;
  }
  if (all.unfinished > 0) {
    std::fprintf(stderr, "openloop: %llu call(s) still open after the drain\n", n(all.unfinished));
    return 3;
  }
  return 0;
}
