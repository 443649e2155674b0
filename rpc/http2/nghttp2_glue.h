// What the server and client sessions share of nghttp2's C interface: header
// fields to hand over, the allocator that counts nghttp2's own memory to a
// connection's account, and the receiving callbacks, which nghttp2 calls as
// plain functions with the session as user data and which forward to the
// session's members of the same purpose. A session type S declares
// OnBeginHeaders, OnHeader, OnFrameRecv, OnDataChunk and OnStreamClose and
// befriends ReceiveCallbacks<S>.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "rpc/http2/memory_account.h"

namespace kelm::rpc::http2 {

// A header field; nghttp2 copies it when the frame is submitted.
inline nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

struct TransportOptions;

// The options of a server session with `options`; null when out of memory.
nghttp2_option* ServerSessionOptions(const TransportOptions& options);

// nghttp2's own memory (HPACK tables, the outbound queue, streams), counted
// to `account` as the allocator really holds it.
nghttp2_mem CountedMemory(ConnectionAccount* account);

// What a callback tells nghttp2: go on, reset the frame's stream (RST_STREAM
// INTERNAL_ERROR, or what the callback submitted itself), return from
// mem_recv here to go on later, or end the session.
enum class Verdict : uint8_t { kGo, kResetStream, kPause, kFail };

constexpr int ToNghttp2(Verdict v) {
  switch (v) {
    case Verdict::kGo:
      return 0;
    case Verdict::kResetStream:
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    case Verdict::kPause:
      return NGHTTP2_ERR_PAUSE;
    case Verdict::kFail:
      return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// What a data source callback read into nghttp2's buffer: `bytes` when it
// goes on.
struct DataRead {
  Verdict verdict = Verdict::kGo;
  std::size_t bytes = 0;
};

// Marks the time a session spends inside nghttp2, which must not be entered
// again from its own callbacks.
class Nghttp2Entry {
 public:
  explicit Nghttp2Entry(bool& inside) : inside_(inside) {
    assert(!inside_);
    inside_ = true;
  }
  ~Nghttp2Entry() { inside_ = false; }
  Nghttp2Entry(const Nghttp2Entry&) = delete;
  Nghttp2Entry& operator=(const Nghttp2Entry&) = delete;

 private:
  bool& inside_;
};

// The callback table of a session type S, the client's or the server's:
// nghttp2 calls plain functions with the session as user data, and each
// forwards to S's member of the same purpose. S declares OnBeginHeaders,
// OnHeader, OnFrameRecv, OnDataChunk and OnStreamClose, may declare
// OnBeginFrame, OnFrameSend, OnInvalidFrameRecv and OnFrameNotSend (only
// those it declares are installed), and befriends ReceiveCallbacks<S>. A
// member returns void when it cannot fail, else a Verdict.
template <class S>
struct ReceiveCallbacks {
  // One process-wide table; null when out of memory.
  static const nghttp2_session_callbacks* Table() {
    static nghttp2_session_callbacks* const table = MakeTable();
    return table;
  }

  // The read callback of a data provider: S::ReadData.
  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* u) {
    const DataRead r = Self(u).ReadData(stream_id, buf, length, flags);
    return r.verdict == Verdict::kGo ? static_cast<ssize_t>(r.bytes) : ToNghttp2(r.verdict);
  }

 private:
  static S& Self(void* user_data) { return *static_cast<S*>(user_data); }
  template <class F>
  static int Forward(F f) {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return 0;
    } else {
      return ToNghttp2(f());
    }
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Forward([&] { return Self(u).OnBeginHeaders(*frame); });
  }
  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    return Forward([&] {
      return Self(u).OnHeader(*frame, {reinterpret_cast<const char*>(name), namelen},
                              {reinterpret_cast<const char*>(value), valuelen});
    });
  }
  static int FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Forward([&] { return Self(u).OnFrameRecv(*frame); });
  }
  static int DataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t len, void* u) {
    return Forward([&] { return Self(u).OnDataChunk(stream_id, data, len); });
  }
  static int StreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* u) {
    return Forward([&] { return Self(u).OnStreamClose(stream_id, error_code); });
  }
  static int BeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
    return Forward([&] { return Self(u).OnBeginFrame(*hd); });
  }
  static int FrameSend(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    return Forward([&] { return Self(u).OnFrameSend(*frame); });
  }
  static int InvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int error, void* u) {
    return Forward([&] { return Self(u).OnInvalidFrameRecv(*frame, error); });
  }
  static int FrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error, void* u) {
    return Forward([&] { return Self(u).OnFrameNotSend(*frame, error); });
  }

  static nghttp2_session_callbacks* MakeTable() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, Header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, FrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, DataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, StreamClose);
    if constexpr (requires(S & s, const nghttp2_frame_hd& hd) { s.OnBeginFrame(hd); }) {
      nghttp2_session_callbacks_set_on_begin_frame_callback(cb, BeginFrame);
    }
    if constexpr (requires(S & s, const nghttp2_frame& f) { s.OnFrameSend(f); }) {
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, FrameSend);
    }
    if constexpr (requires(S & s, const nghttp2_frame& f) { s.OnInvalidFrameRecv(f, 0); }) {
      nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, InvalidFrameRecv);
    }
    if constexpr (requires(S & s, const nghttp2_frame& f) { s.OnFrameNotSend(f, 0); }) {
      nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, FrameNotSend);
    }
    return cb;
  }
};

}  // namespace kelm::rpc::http2
