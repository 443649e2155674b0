// What the server and client sessions share of nghttp2's C interface: header
// fields to hand over, the allocator that counts nghttp2's own memory to a
// connection's account, and the receiving callbacks, which nghttp2 calls as
// plain functions with the session as user data and which forward to the
// session's members of the same purpose. A session type S declares
// OnBeginHeaders, OnHeader, OnFrameRecv, OnDataChunk and OnStreamClose and
// befriends ReceiveCallbacks<S>.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string_view>

#include "rpc/http2/memory_account.h"

namespace kelm::rpc::http2 {

// A header field; nghttp2 copies it when the frame is submitted.
inline nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2's own memory (HPACK tables, the outbound queue, streams), counted
// to `account` as the allocator really holds it.
nghttp2_mem CountedMemory(ConnectionAccount* account);

template <class S>
struct ReceiveCallbacks {
  static S& Self(void* user_data) { return *static_cast<S*>(user_data); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Self(u).OnBeginHeaders(*frame);
  }
  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    return Self(u).OnHeader(*frame, {reinterpret_cast<const char*>(name), namelen},
                            {reinterpret_cast<const char*>(value), valuelen});
  }
  static int FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Self(u).OnFrameRecv(*frame);
  }
  static int DataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t len, void* u) {
    return Self(u).OnDataChunk(stream_id, data, len);
  }
  static int StreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* u) {
    return Self(u).OnStreamClose(stream_id, error_code);
  }

  static void Install(nghttp2_session_callbacks* cb) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, Header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, FrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, DataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, StreamClose);
  }
};

}  // namespace kelm::rpc::http2
