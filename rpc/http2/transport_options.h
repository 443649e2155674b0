// Every timer and limit of the HTTP/2 transport, each a named field holding
// the value in force by default. The program builds its server with the
// defaults only; tests shorten the timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "rpc/http2/bdp_estimator.h"
#include "rpc/http2/ping_policy.h"

namespace kelm::rpc::http2 {

struct TransportOptions {
  // Connection set-up: the client's preface and first SETTINGS must arrive within this.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(120);

  // Our only announced setting. SETTINGS_MAX_CONCURRENT_STREAMS is not
  // announced and stays at the protocol's 4294967295: in practice no limit
  // but max_open_calls below.
  uint32_t max_frame_size = 16384;

  // Message size limits (the 5-byte prefix's length is checked before the body is read).
  static constexpr uint32_t kDefaultMaxMessageBytes = 4194304;
  uint32_t max_receive_message_bytes = kDefaultMaxMessageBytes;
  uint32_t max_send_message_bytes = 2147483647;

  // Received header list, counted per field as name + value + 32; not announced.
  uint32_t max_header_list_bytes = 16777216;
  // Header list of one answer we send, counted the same way; an answer whose
  // grpc-message would take it past this (or past the client's announced
  // SETTINGS_MAX_HEADER_LIST_SIZE) has the message cut to fit.
  uint32_t max_send_header_list_bytes = 16777216;
  // Wire bytes of one header block (HEADERS + CONTINUATION), so an endless block still ends.
  std::size_t max_header_block_wire_bytes = 16777216 + 65536;
  // CONTINUATION frames nghttp2 accepts in one block: a 16 MiB list in 16 KiB frames.
  std::size_t max_continuations = 1100;

  // Flow control: windows start at the protocol's default (65535, not
  // announced) and grow from RTT measurements up to window.max_window.
  BdpOptions window;
  bool dynamic_window = true;

  // Server keepalive: PING after this long without any frame; close if no frame follows in time.
  std::chrono::nanoseconds keepalive_time = std::chrono::hours(2);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(20);

  // Client ping policy.
  PingPolicyOptions ping_policy;
  // After our GOAWAY ENHANCE_YOUR_CALM (a client past a budget: pings,
  // resets, empty frames...), close once the client has, or after this long.
  std::chrono::nanoseconds goaway_close_delay = std::chrono::seconds(1);
  // A closing connection reads and drops what the client still sends for at
  // most this long, so the close is not a reset that discards our last frames.
  std::chrono::nanoseconds close_linger = std::chrono::seconds(1);

  // Budgets against abusive clients; a well-behaved one never reaches them.
  // Calls open on one connection (their head arriving, waiting for their
  // message, or answered but not yet sent); a stream past this is refused
  // with REFUSED_STREAM. Not announced: clients retry refused streams on
  // their own.
  std::size_t max_open_calls = 4096;
  // Request-message bytes held on one connection for messages not yet
  // complete. Past it the oldest such call goes on (so one always finishes)
  // and a younger one whose bytes arrive is refused with REFUSED_STREAM
  // before its handler ran; clients retry those safely.
  std::size_t max_buffered_request_bytes = 32u << 20;
  // Finished calls a connection keeps, small, for the streams that follow,
  // so that a busy connection does not allocate a call per stream; the ones
  // no stream took for spare_call_lifetime are freed. 0 keeps none. Soon: a
  // spare freed late leaves a hole among what connections opened since
  // allocated, which stays resident (bench/README, idle memory after one call).
  std::size_t spare_calls_per_connection = 16;
  std::chrono::nanoseconds spare_call_lifetime = std::chrono::milliseconds(100);
  // RST_STREAM frames we send with an error code (the NO_ERROR one after a
  // complete answer is not counted), as a token bucket; when it runs dry the
  // connection gets GOAWAY ENHANCE_YOUR_CALM "too_many_resets".
  std::size_t reset_budget_burst = 1000;
  std::size_t reset_budget_per_second = 33;
  // Times a connection is picked to shed its calls for the server's memory
  // budget, as a token bucket of this burst, refilled by one per
  // shed_budget_refill; when it runs dry the connection gets GOAWAY
  // ENHANCE_YOUR_CALM "too_many_shed_calls", so holding memory it is made to
  // give back costs a client its connection, not the server a CPU.
  std::size_t shed_budget_burst = 4;
  std::chrono::nanoseconds shed_budget_refill = std::chrono::seconds(30);
  // A call whose head and message arrive slower than this on average, once
  // it is older than min_request_rate_grace, is reset with RST_STREAM
  // CANCEL (it never ran): a client cannot hold memory with calls it
  // announces and trickles. Checked about once a second; 0 checks nothing.
  std::size_t min_request_bytes_per_second = 240;
  std::chrono::nanoseconds min_request_rate_grace = std::chrono::seconds(5);
  // DATA frames in a row with no payload and no END_STREAM; past this the
  // connection gets GOAWAY ENHANCE_YOUR_CALM "too_many_empty_frames".
  std::size_t max_consecutive_empty_frames = 100;
  // PRIORITY frames and SETTINGS frames (not ACKs), each a token bucket:
  // their cost grows with the calls open on the connection, so a sustained
  // stream of them gets GOAWAY ENHANCE_YOUR_CALM "too_many_priority_frames"
  // or "too_many_settings", and what the client sends after the slice of
  // input that held the breaching frame is dropped.
  std::size_t priority_budget_burst = 1000;
  std::size_t priority_budget_per_second = 100;
  std::size_t settings_budget_burst = 100;
  std::size_t settings_budget_per_second = 10;
  // Budgets nghttp2 keeps itself, at the values it defaults to: RST_STREAM
  // frames from the client as a token bucket (past it, GOAWAY
  // INTERNAL_ERROR: rapid reset); SETTINGS and PING ACKs waiting to be sent
  // (a client that floods without reading is closed); entries in one
  // SETTINGS frame (more: GOAWAY ENHANCE_YOUR_CALM).
  std::size_t client_reset_budget_burst = 1000;
  std::size_t client_reset_budget_per_second = 33;
  std::size_t max_outbound_acks = 1000;
  std::size_t max_settings_entries = 32;

  // Memory held for one connection's client: header fields of calls not
  // yet answered, request messages, answers not yet written, buffers and
  // nghttp2's own memory. Past it new streams are refused with
  // REFUSED_STREAM and the calls holding the most are reset with
  // REFUSED_STREAM (their handler never ran) until it is back below.
  std::size_t max_connection_memory_bytes = 64u << 20;

  // Fairness: the input of one connection is taken in slices of whole
  // frames, at most this many (PRIORITY and SETTINGS count more as calls
  // open) and this many bytes (header bytes stored count too), and one
  // wake-up stops after this long, to go on once the event loop has served
  // its other connections (shorter while more than full_budget_turns
  // connections of the loop wait for their turn, so that a round of them
  // stays about full_budget_turns x this).
  std::size_t max_frames_per_slice = 8;
  std::size_t max_bytes_per_slice = 64 * 1024;
  std::chrono::nanoseconds max_work_per_wake = std::chrono::microseconds(200);
  std::size_t full_budget_turns = 16;
  // Reads of a full 64 KiB buffer taken in one wake-up, at most.
  int max_reads_per_wake = 16;
  // Output one write carries at most: the session's frames are taken until
  // this much waits (the last frame may pass it).
  std::size_t max_write_bytes = 64 * 1024;

  // Back-pressure: while this much output is unsent and a write is held up
  // by TCP, the client is not read; while answers held up by the client's
  // own flow control come to this much, its new calls are refused with
  // REFUSED_STREAM (reading goes on, so its WINDOW_UPDATE still arrives).
  std::size_t max_pending_output_bytes = 1 << 20;
  std::size_t max_pending_output_frames = 4096;
  // A client that does not read its answers: while a write is held up by
  // TCP and this much more output waits behind it, the client is not read.
  std::size_t max_unsent_output_bytes = 16 * 1024;
  // Bytes the kernel keeps unsent for one socket (TCP_NOTSENT_LOWAT): past
  // this, TCP holds our writes up, so output a client does not read stays
  // bounded rather than filling an autotuned send buffer of megabytes.
  int socket_unsent_bytes = 16 * 1024;
};

}  // namespace kelm::rpc::http2
