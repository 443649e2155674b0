// The nghttp2 side of Session: the callback table, the session's options
// and its construction.
#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/session.h"

namespace kelm::rpc::http2 {
namespace {

BdpOptions BdpOpts(const TransportOptions& o) {
  BdpOptions b;  // starts at the protocol's window: we announce no other
  b.max_window = o.max_window;
  return b;
}

}  // namespace

// One process-wide table; each callback casts user_data and forwards.
struct Session::Callbacks : ReceiveCallbacks<Session> {
  static int BeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
    return Self(u).OnBeginFrame(*hd);
  }
  static int FrameSend(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Self(u).OnFrameSend(*frame);
  }
  static int InvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int, void* u) {
    return Self(u).OnInvalidFrameRecv(*frame);
  }
  static int FrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error, void* u) {
    return Self(u).OnFrameNotSend(*frame, error);
  }

  static const nghttp2_session_callbacks* Table() {
    static nghttp2_session_callbacks* table = [] {
      nghttp2_session_callbacks* cb = nullptr;
      if (nghttp2_session_callbacks_new(&cb) != 0) return cb;
      Install(cb);
      nghttp2_session_callbacks_set_on_begin_frame_callback(cb, BeginFrame);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, FrameSend);
      nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, InvalidFrameRecv);
      nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, FrameNotSend);
      return cb;
    }();
    return table;
  }

  // Session options, each for a reason.
  static nghttp2_option* Options(const TransportOptions& o) {
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) return opt;
    // nghttp2's HTTP checks would reset requests that we must answer with a
    // gRPC status (no :method, no :path, a path without "/"); the RFC 9113
    // field checks it would do are done in OnHeader instead.
    nghttp2_option_set_no_http_messaging(opt, 1);
    // With no stream limit announced, nghttp2 would otherwise keep every
    // finished stream for the connection's life.
    nghttp2_option_set_no_closed_streams(opt, 1);
    // PING ACKs are sent by us, so the GOAWAY of the ping policy can follow
    // the ACK of the PING that tripped it.
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    // A 16 MiB header list must fit in 16 KiB frames.
    nghttp2_option_set_max_continuations(opt, o.max_continuations);
    // Window comes back for request bytes as a call takes them, not as
    // nghttp2 reads them.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // By default nghttp2 declines to send a header block over 64 KiB; an
    // answer quoting a long name or value must still go out whole.
    nghttp2_option_set_max_send_header_block_length(opt, o.max_send_header_list_bytes);
    nghttp2_option_set_stream_reset_rate_limit(opt, o.client_reset_budget_burst,
                                               o.client_reset_budget_per_second);
    nghttp2_option_set_max_outbound_ack(opt, o.max_outbound_acks);
    nghttp2_option_set_max_settings(opt, o.max_settings_entries);
    return opt;
  }
};

Session::Session(const TransportOptions& options, CallHandler& handler, MemoryBudget& budget)
    : options_(options),
      handler_(handler),
      account_(budget, options.max_connection_memory_bytes),
      limits_(options),
      bdp_(BdpOpts(options)),
      calls_(account_, options.max_buffered_request_bytes, options.max_receive_message_bytes,
             options.spare_calls_per_connection) {
  nghttp2_option* opt = Callbacks::Options(options);
  const nghttp2_session_callbacks* table = Callbacks::Table();
  nghttp2_session* s = nullptr;
  // nghttp2 keeps a copy of the allocator, not this one.
  nghttp2_mem mem = CountedMemory(&account_);
  // Out of memory, all of these: Start() reports it.
  if (opt != nullptr && table != nullptr &&
      nghttp2_session_server_new3(&s, table, this, opt, &mem) == 0) {
    session_.reset(s);
  }
  nghttp2_option_del(opt);
}

// nghttp2 does not free stream user data; calls still open go with the table.
Session::~Session() = default;

}  // namespace kelm::rpc::http2
