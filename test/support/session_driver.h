// The server's HTTP/2 session driven in memory, as its connection would drive
// it: bytes go in at a time of a fake clock, sliced as Receive() takes them;
// what the session queues is flushed and cut into frames, header blocks
// decoded; the timer fires at each NextDeadline() on the way as the clock
// moves. No socket, no thread, no sleeping, and no test framework: the unit
// tests, the memory tests and the session fuzzer share it, each saying what
// a fault of the driving itself means to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "rpc/http2/memory_account.h"
#include "rpc/http2/session.h"
#include "rpc/http2/transport_options.h"
#include "test/support/h2_frames.h"

namespace kelm::test {

class SessionDriver {
 public:
  using Session = rpc::http2::Session;
  using TimePoint = Session::TimePoint;
  using Duration = std::chrono::nanoseconds;
  // Told of what no session may do to its connection (a Receive() that takes
  // nothing, a timer that keeps firing, a due time moved earlier unannounced,
  // output that does not decode); the session's own failures are returned.
  using FaultHandler = std::function<void(const std::string& what)>;

  // A session with `options` (kept by reference, as the session keeps it)
  // and `handler`, charging `budget`, its clock at `start`. Not started.
  SessionDriver(const rpc::http2::TransportOptions& options, rpc::http2::CallHandler& handler,
                rpc::http2::MemoryBudget& budget, TimePoint start, FaultHandler on_fault);

  // Starts the session; the SETTINGS it sends first is there for TakeFrames().
  Status Start();

  // Bytes that arrive now, fed in slices until all are taken, then what the
  // session queued is flushed. The first failure stops it, and then nothing
  // is flushed.
  Status Send(std::string_view bytes);
  // Moves the clock to `t`. The timer fires as the connection's does: armed
  // for NextDeadline() after every input and firing, and never put off by a
  // later due time (it fires, finds nothing due, and is armed again). What a
  // firing queues is flushed. Stops at the first failure, with the clock at
  // the moment it happened.
  Status RunUntil(TimePoint t);
  Status RunFor(Duration d) { return RunUntil(now_ + d); }
  // The timer fires now, whatever is due, as a timer armed for a due time
  // that has since moved later does.
  Status FireTimer();
  // Flushes what the session queued. After a failure the connection closes
  // without flushing: this shows what a flush would still have sent.
  Status Flush();
  // The first failure a flush met (OK while none): the session wants its
  // connection closed at once. Send(), RunUntil() and FireTimer() return it too.
  const Status& flush_failure() const { return flush_failure_; }

  // The frames the session sent since the last look.
  std::vector<Frame> TakeFrames() { return std::exchange(frames_, {}); }
  // Bytes of a frame not yet whole: none once a flush ends.
  std::size_t partial_bytes() const { return reader_.buffered(); }
  // The reader the output goes through (e.g. for the table size the client announced).
  FrameReader& reader() { return reader_; }

  // A request head from this connection's encoder, in HEADERS and as many
  // CONTINUATION frames as it needs. Encoded when called: the frames must
  // reach the session in the order they were built.
  std::string Headers(uint32_t stream, const HeaderFields& fields, bool end_stream,
                      std::size_t max_fragment = 16384);
  // A whole call: head, then the message, ending the stream.
  std::string Request(uint32_t stream, const HeaderFields& fields, std::string_view message);

  Session& session() { return session_; }
  const Session& session() const { return session_; }
  TimePoint now() const { return now_; }

 private:
  void Arm() { timer_at_ = std::min(timer_at_, session_.NextDeadline()); }

  Session session_;
  FaultHandler on_fault_;
  const TimePoint start_;
  TimePoint now_;
  TimePoint timer_at_ = TimePoint::max();
  HpackEncoder encoder_;
  FrameReader reader_;
  std::vector<Frame> frames_;
  Status flush_failure_;
};

}  // namespace kelm::test
