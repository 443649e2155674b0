// The options of the server's nghttp2 session, each for a reason.
#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {
nghttp2_option* ServerSessionOptions(const TransportOptions& o) {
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

}  // namespace kelm::rpc::http2
