// When a connection's output holds up its input. Pure: the connection says
// where its output stands, this says what to do about it.
//
// Two things hold answers up, and they call for different answers. A write
// that TCP holds up means the client is not reading: stop reading it too,
// once a little more waits behind that write. Answers held by the client's
// own flow control must not stop the reading, since its WINDOW_UPDATE is
// among what we would stop reading: new calls are refused instead.
#pragma once

#include <cstddef>

#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {

struct OutputState {
  bool writing = false;                  // a write is in flight (TCP may hold it up)
  std::size_t write_bytes = 0;           // bytes of that write
  std::size_t pending_answer_bytes = 0;  // answered calls not yet sent
  std::size_t queued_frames = 0;         // nghttp2's outbound queue
  bool over_memory = false;              // the connection is over its memory
};

struct Pressure {
  bool flush_first = false;       // answers piled up: send before taking more requests
  bool refuse_new_calls = false;  // piled up with nothing to write: flow control holds them
  bool stop_reading = false;      // a held-up write, and more than a little behind it
};

inline Pressure Assess(const OutputState& s, const TransportOptions& o) {
  Pressure p;
  const bool piled_up = s.pending_answer_bytes >= o.max_pending_output_bytes ||
                        s.queued_frames >= o.max_pending_output_frames;
  p.flush_first = piled_up && !s.writing;
  p.refuse_new_calls = !s.writing && s.pending_answer_bytes >= o.max_pending_output_bytes;
  // A client that does not read is held back after a few answers past the
  // stuck write, and one over its memory until the write has gone.
  p.stop_reading =
      s.writing && (s.queued_frames >= o.max_pending_output_frames ||
                    s.write_bytes + s.pending_answer_bytes >= o.max_pending_output_bytes ||
                    s.pending_answer_bytes >= o.max_unsent_output_bytes || s.over_memory);
  return p;
}

}  // namespace kelm::rpc::http2
