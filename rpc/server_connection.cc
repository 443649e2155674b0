#include "rpc/server_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cassert>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "net/socket_options.h"
#include "rpc/diag_log.h"
#include "rpc/http2/back_pressure.h"

namespace kelm::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// One read buffer per event loop thread: an idle connection holds none.
constexpr std::size_t kReadChunk = 64 * 1024;
// An idle connection keeps no large write buffer.
constexpr std::size_t kKeptWriteCapacity = 4096;

// Connections of this thread's event loop that yielded and wait for their
// turn. While many do, each turn is shorter, so a round of them (and the
// wait of a connection that just became ready) stays short.
thread_local std::size_t waiting_turns = 0;

asio::ip::tcp Protocol(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET) {
    return asio::ip::tcp::v4();
  }
  return asio::ip::tcp::v6();
}

}  // namespace

ServerConnection::ServerConnection(asio::io_context& io, int fd,
                                   const http2::TransportOptions& options,
                                   http2::CallHandler& handler, http2::MemoryBudget& budget)
    : options_(options), socket_(io), timer_(io), session_(options, handler, budget) {
  net::LimitUnsentBytes(fd, options.socket_unsent_bytes);
  std::error_code ec;
  socket_.assign(Protocol(fd), fd, ec);
  if (ec) {
    ::close(fd);  // never owned by the socket
    state_ = State::kClosed;
    return;
  }
  socket_.non_blocking(true, ec);
  if (ec) {
    socket_.close(ec);
    state_ = State::kClosed;
  }
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::SetState(State next) {
  // Open -> closing -> closed.
  assert(static_cast<int>(next) == static_cast<int>(state_) + 1);
  state_ = next;
}

void ServerConnection::Start() {
  if (state_ == State::kClosed) return;
  session_.account().set_shed_request([weak = weak_from_this(), executor = socket_.get_executor()] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->OnShedRequest();
    });
  });
  // We speak first: our SETTINGS leaves before the client's preface is read.
  if (Status s = session_.Start(Clock::now()); !s.ok()) return BeginClose(s.message());
  ArmTimer();
  Flush();
  DoRead();
}

void ServerConnection::DoRead() {
  if (reading_ || state_ == State::kClosed) return;
  reading_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const std::error_code& ec) {
                       self->reading_ = false;
                       self->OnReadable(ec);
                     });
}

void ServerConnection::OnReadable(const std::error_code& ec) {
  if (state_ == State::kClosed) return;
  thread_local std::array<uint8_t, kReadChunk> buffer;
  if (state_ == State::kClosing) {
    // Drain until the client closes too, so our close never turns into a
    // reset that could discard the last frames we sent.
    std::error_code read_ec = ec;
    for (int i = 0; i < options_.max_reads_per_wake && !read_ec; ++i) {
      socket_.read_some(asio::buffer(buffer), read_ec);
    }
    if (!read_ec || read_ec == asio::error::would_block) return DoRead();
    return CloseSocket();
  }
  if (ec) return BeginClose("wait for read failed: " + ec.message());
  // A bounded number of reads and a bounded time per wake-up, so one fast
  // sender cannot keep the other connections of this loop waiting.
  wake_start_ = Clock::now();
  for (int reads = 0; reads < options_.max_reads_per_wake; ++reads) {
    std::error_code read_ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), read_ec);
    if (read_ec == asio::error::would_block) break;
    if (read_ec == asio::error::eof) return BeginClose("the client closed the connection");
    if (read_ec) return BeginClose("read failed: " + read_ec.message());
    if (!Feed(buffer.data(), n)) return;
    if (read_paused_ || resume_posted_) break;
    if (n < buffer.size()) break;  // drained for now
    if (Clock::now() - wake_start_ >= TurnBudget()) break;
  }
  Flush();
  ArmTimer();
  if (state_ < State::kClosing && !read_paused_ && !resume_posted_) DoRead();
}

bool ServerConnection::Feed(const uint8_t* data, std::size_t size) {
  // In slices of whole frames, so that a read full of small requests cannot
  // queue answers far past the output bound before we look at it, nor keep
  // the event loop past the wake-up's time.
  auto now = Clock::now();
  // Where the output stands before each slice: the look after the last
  // slice holds until a flush moves it.
  http2::Pressure pressure = http2::Assess(Output(), options_);
  while (size > 0) {
    // Answers pile up while we read: send them before taking more requests.
    if (pressure.flush_first) {
      Flush();
      if (state_ >= State::kClosing) return false;
      pressure = http2::Assess(Output(), options_);
    }
    session_.set_refuse_new_calls(pressure.refuse_new_calls);
    std::size_t n = 0;
    if (Status s = session_.Receive(data, size, now, &n); !s.ok()) {
      BeginClose(s.message());
      return false;
    }
    if (state_ >= State::kClosing) return false;
    data += n;
    size -= n;
    pressure = http2::Assess(Output(), options_);
    if (pressure.stop_reading) {
      read_paused_ = true;
      Hold(data, size);
      return true;
    }
    if (size == 0) break;
    now = Clock::now();
    if (now - wake_start_ >= TurnBudget()) {
      Hold(data, size);
      PostResume();
      return true;
    }
  }
  return true;
}

void ServerConnection::Hold(const uint8_t* data, std::size_t size) {
  unfed_.assign(reinterpret_cast<const char*>(data), size);
  ChargeBuffers();
}

std::chrono::nanoseconds ServerConnection::TurnBudget() const {
  const std::size_t full = std::max<std::size_t>(options_.full_budget_turns, 1);
  const std::size_t waiting = std::max(waiting_turns, full);
  return options_.max_work_per_wake * full / waiting;
}

void ServerConnection::PostResume() {
  resume_posted_ = true;
  ++waiting_turns;
  // Behind whatever else the event loop has ready.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    --waiting_turns;
    self->resume_posted_ = false;
    self->Resume();
  });
}

void ServerConnection::Resume() {
  if (state_ >= State::kClosing || read_paused_) return;
  wake_start_ = Clock::now();
  if (!unfed_.empty()) {
    const std::string pending = std::move(unfed_);
    unfed_ = std::string();
    if (!Feed(reinterpret_cast<const uint8_t*>(pending.data()), pending.size())) return;
    ChargeBuffers();
    Flush();
    ArmTimer();
  }
  if (state_ < State::kClosing && !read_paused_ && !resume_posted_) DoRead();
}

void ServerConnection::OnShedRequest() {
  session_.account().ShedDone();
  if (state_ >= State::kClosing) return;
  session_.ShedForBudget(Clock::now());
  Flush();
  ArmTimer();  // the resets may have spent the last token: a GOAWAY's delay runs
}

void ServerConnection::ChargeBuffers() {
  const std::size_t now = out_.capacity() + unfed_.capacity();
  session_.account().Resize(buffers_charged_, now);
  buffers_charged_ = now;
}

http2::OutputState ServerConnection::Output() const {
  return http2::OutputState{writing_, out_.size(), session_.PendingAnswerBytes(),
                            session_.OutboundQueueSize(), session_.account().over()};
}

bool ServerConnection::OverOutputBound() const {
  return http2::Assess(Output(), options_).stop_reading;
}

void ServerConnection::Flush() {
  while (!writing_ && state_ < State::kClosing) {
    if (Status s = session_.FlushTo(&out_, options_.max_write_bytes); !s.ok())
      return BeginClose(s.message());
    if (out_.empty()) {
      ReleaseClosedCalls();
      // nghttp2 is done with the connection (e.g. after a GOAWAY for a
      // protocol error): nothing more to read or to write.
      if (session_.Ended()) {
        BeginClose(session_.failure().ok() ? "the session has ended"
                                           : session_.failure().message());
      }
      return;
    }
    // Most writes go out whole at once. Sent here, they need no completion
    // from the event loop, which would cost it one more turn and a poll.
    std::error_code write_ec;
    const std::size_t sent = socket_.write_some(asio::buffer(out_), write_ec);
    if (write_ec && write_ec != asio::error::would_block) {
      return BeginClose("write failed: " + write_ec.message());
    }
    // Finished calls are freed once their answer is on its way, not before.
    if (sent == out_.size()) {
      RecycleWriteBuffer();
      ReleaseClosedCalls();
      continue;
    }
    // The socket is full: the rest waits for it, and back-pressure sees it wait.
    out_.erase(0, sent);
    writing_ = true;
    ChargeBuffers();
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        self->OnWritten(ec);
                      });
    ReleaseClosedCalls();
    return;
  }
}

void ServerConnection::ReleaseClosedCalls() {
  // Rarely does that move the timer's due time: only the first spare call,
  // whose trim is due soon.
  if (session_.ReleaseClosedCalls()) ArmTimer();
}

void ServerConnection::RecycleWriteBuffer() {
  out_.clear();
  if (out_.capacity() > kKeptWriteCapacity) out_.shrink_to_fit();
  ChargeBuffers();
}

void ServerConnection::OnWritten(const std::error_code& ec) {
  if (state_ >= State::kClosing) return;
  if (ec) return BeginClose("write failed: " + ec.message());
  RecycleWriteBuffer();
  Flush();
  if (read_paused_ && !OverOutputBound()) {
    read_paused_ = false;
    if (!resume_posted_) Resume();
  }
}

void ServerConnection::ArmTimer() {
  if (state_ == State::kClosed) return;
  const auto at = state_ == State::kClosing ? linger_until_ : session_.NextDeadline();
  // A timer that wakes earlier stays: it re-arms from there. Re-arming for
  // every read would cancel and queue a wait each time.
  if (at >= timer_at_) return;
  timer_at_ = at;
  timer_.expires_at(at);  // a wait pending ends with operation_aborted
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec) return;
    self->timer_at_ = Clock::time_point::max();
    self->OnTimer();
  });
}

void ServerConnection::OnTimer() {
  if (state_ == State::kClosed) return;
  const auto now = Clock::now();
  if (state_ == State::kClosing) {
    if (now >= linger_until_) return CloseSocket();  // the client kept sending
    return ArmTimer();
  }
  if (Status s = session_.OnTimer(now); !s.ok()) return BeginClose(s.message());
  Flush();
  ArmTimer();
}

void ServerConnection::BeginClose(std::string_view reason) {
  if (state_ >= State::kClosing) return;
  // Connection ends are routine: informational only.
  if (Diag().Enabled(Severity::kInfo)) {
    Diag().Log(Severity::kInfo, "transport",
               "transport: closing connection: " + std::string(reason));
  }
  SetState(State::kClosing);
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  linger_until_ = Clock::now() + options_.close_linger;
  ArmTimer();
  DoRead();
}

void ServerConnection::CloseSocket() {
  SetState(State::kClosed);
  std::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

}  // namespace kelm::rpc
