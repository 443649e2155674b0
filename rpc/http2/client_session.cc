#include "rpc/http2/client_session.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "rpc/http2/grpc_timeout.h"
#include "rpc/http2/nghttp2_glue.h"
#include "rpc/http2/percent_encoding.h"

namespace kelm::rpc::http2 {
namespace {

Status ConnectionError(int nghttp2_error) {
  return Status(Code::kInternal,
                std::string("connection error: ") + nghttp2_strerror(nghttp2_error));
}

// How a stream reset that came before any grpc-status reads as a gRPC code.
Code CodeForReset(uint32_t error_code) {
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::kUnavailable;  // never processed: safe to retry
    case NGHTTP2_CANCEL:
      return Code::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

// How an HTTP status other than 200 reads as a gRPC code.
Code CodeForHttpStatus(int http_status) {
  switch (http_status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// The reason phrase Go's net/http gives a status, as grpc-go prints it;
// empty for one it does not know.
std::string_view StatusText(int http_status) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == http_status) return text;
  }
  return {};
}

// "application/grpc", alone or followed by "+subtype" or ";parameters";
// matched by case as the server matches a request's.
bool IsGrpcContentType(std::string_view type) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (type.substr(0, kGrpc.size()) != kGrpc) return false;
  return type.size() == kGrpc.size() || type[kGrpc.size()] == '+' || type[kGrpc.size()] == ';';
}

// grpc-status is a non-negative decimal number; nothing else is a code.
std::optional<int> ParseGrpcStatus(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

ClientSession::ClientSession(UnaryRequest request)
    : request_(std::move(request)), session_(nullptr, nghttp2_session_del) {
  // nghttp2's HTTP messaging checks stay on: they vet the response and
  // trailer fields, and reset the stream on a malformed one.
  nghttp2_session* s = nullptr;
  // Out of memory, both: Start() reports it.
  if (const nghttp2_session_callbacks* table = ReceiveCallbacks<ClientSession>::Table();
      table != nullptr && nghttp2_session_client_new(&s, table, this) == 0) {
    session_.reset(s);
  }

  body_.reserve(MessageFramer::kPrefixSize + request_.message.size());
  MessageFramer::AppendFramed(request_.message, &body_);
}

ClientSession::~ClientSession() = default;

Status ClientSession::Start() {
  if (!session_) return ConnectionError(NGHTTP2_ERR_NOMEM);
  // Nothing is pushed to a unary call's client.
  const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
  if (const int rv = nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, &entry, 1);
      !Queued(rv) || rv != 0) {
    return ConnectionError(rv);
  }

  const std::string timeout =
      request_.timeout.count() > 0 ? EncodeGrpcTimeout(request_.timeout) : std::string();
  std::vector<nghttp2_nv> nva = {
      Nv(":method", "POST"),
      Nv(":scheme", "http"),
      Nv(":path", request_.path),
      Nv(":authority", request_.authority),
      Nv("content-type", "application/grpc"),
      Nv("te", "trailers"),
  };
  if (!timeout.empty()) nva.push_back(Nv("grpc-timeout", timeout));
  for (const auto& [key, values] : request_.metadata) {
    for (const auto& v : values) nva.push_back(Nv(key, v));
  }

  nghttp2_data_provider provider{};
  provider.read_callback = &ReceiveCallbacks<ClientSession>::ReadData;
  stream_id_ =
      nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(), &provider, nullptr);
  if (!Queued(stream_id_) || stream_id_ < 0) return ConnectionError(stream_id_);
  return Status::Ok();
}

Status ClientSession::Receive(const uint8_t* data, std::size_t size) {
  const ssize_t n = nghttp2_session_mem_recv(session_.get(), data, size);
  if (n < 0) {
    Status status = ConnectionError(static_cast<int>(n));
    Finish(status);
    return status;
  }
  return Status::Ok();
}

void ClientSession::ReceiveEof() {
  Finish(Status(Code::kUnavailable, "connection closed before the call ended"));
}

Status ClientSession::FlushTo(std::string* out) {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      Status status = ConnectionError(static_cast<int>(n));
      Finish(status);
      return status;
    }
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  // A connection error of the server's making: once our GOAWAY is out,
  // nghttp2 reads no more.
  if (!done_ && nghttp2_session_want_read(session_.get()) == 0) {
    Status status = ConnectionError(last_error_ != 0 ? last_error_ : NGHTTP2_ERR_PROTO);
    Finish(status);
    return status;
  }
  return Status::Ok();
}

void ClientSession::OnBeginHeaders(const nghttp2_frame& frame) {
  if (frame.hd.stream_id != stream_id_) return;
  block_ = headers_seen_ ? &reply_.trailers : &reply_.headers;
  headers_seen_ = true;
}

void ClientSession::OnHeader(const nghttp2_frame& frame, std::string_view name,
                             std::string_view value) {
  if (frame.hd.stream_id != stream_id_ || block_ == nullptr) return;
  if (name == ":status") {
    http_status_ = 0;
    for (char c : value) http_status_ = http_status_ * 10 + (c - '0');  // nghttp2 checked it
    return;
  }
  if (!name.empty() && name[0] == ':') return;
  block_->Append(name, value);
}

void ClientSession::OnFrameRecv(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_HEADERS && frame.hd.stream_id == stream_id_ &&
      block_ == &reply_.headers && !local_failure_) {
    // The answer's head decides whether it is gRPC at all, before any byte
    // of its body is read as a message.
    if (std::optional<Status> failure = JudgeHead()) {
      local_failure_ = failure;
      if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        // Stop the server sending what we will not read.
        Queued(nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id_,
                                         NGHTTP2_CANCEL));
      }
      Finish(*std::move(failure));
      return;
    }
  }
  if (frame.hd.type == NGHTTP2_GOAWAY) {
    goaway_code_ = frame.goaway.error_code;
    // nghttp2 closes the streams the server will not process right after.
    goaway_refused_ = frame.goaway.last_stream_id < stream_id_;
    return;
  }
  if (frame.hd.stream_id != stream_id_ || (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return;
  }
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return;
  ended_by_server_ = true;
  if (frame.hd.type == NGHTTP2_HEADERS) {
    trailers_seen_ = true;
    // Trailers-only: the one block the server sent is the trailers.
    if (block_ == &reply_.headers) reply_.trailers = std::exchange(reply_.headers, Metadata());
  }
}

void ClientSession::OnDataChunk(int32_t stream_id, const uint8_t* data, std::size_t len) {
  if (stream_id != stream_id_ || have_message_ || local_failure_) return;
  const FramerResult r = framer_.Feed({reinterpret_cast<const char*>(data), len});
  if (r.kind == FramerResult::Kind::kMessage) {
    have_message_ = true;
  } else if (r.kind == FramerResult::Kind::kFailed) {
    local_failure_ = r.status;
    // Stop the server sending what we will not read.
    Queued(
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL));
    Finish(r.status);
  }
}

void ClientSession::OnStreamClose(int32_t stream_id, uint32_t error_code) {
  if (stream_id == stream_id_) Finish(FinalStatus(error_code));
}

void ClientSession::OnInvalidFrameRecv(const nghttp2_frame&, int error) { last_error_ = error; }

bool ClientSession::Queued(int rv) {
  if (rv >= 0 || nghttp2_is_fatal(rv) == 0) return true;
  Finish(ConnectionError(rv));
  return false;
}

DataRead ClientSession::ReadData(int32_t, uint8_t* buf, std::size_t length, uint32_t* flags) {
  const std::size_t n = std::min(length, body_.size() - body_sent_);
  std::memcpy(buf, body_.data() + body_sent_, n);
  body_sent_ += n;
  if (body_sent_ == body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return {Verdict::kGo, n};
}

std::optional<Status> ClientSession::JudgeHead() const {
  // As gRPC clients do: an HTTP status other than 200 decides the code even
  // when the block carries a grpc-status, since a proxy or server that
  // answered in plain HTTP is what the caller needs to hear about; a 200
  // must still say it carries gRPC.
  std::string why;
  if (http_status_ != 200) {
    why = "unexpected HTTP status code received from server: " + std::to_string(http_status_);
    if (const std::string_view text = StatusText(http_status_); !text.empty()) {
      why += " (" + std::string(text) + ")";
    }
  }
  const auto types = reply_.headers.Get("content-type");
  std::string type_error;
  if (types.empty()) {
    type_error = "malformed header: missing HTTP content-type";
  } else if (!IsGrpcContentType(types.back())) {
    type_error = "transport: received unexpected content-type " + Quote(types.back());
  }
  if (why.empty() && type_error.empty()) return std::nullopt;
  if (!type_error.empty()) why += (why.empty() ? "" : "; ") + type_error;
  return Status(http_status_ == 200 ? Code::kUnknown : CodeForHttpStatus(http_status_),
                std::move(why));
}

Status ClientSession::FinalStatus(uint32_t error_code) {
  if (local_failure_) return *local_failure_;

  if (trailers_seen_) {
    const auto status_values = reply_.trailers.Get("grpc-status");
    if (!status_values.empty()) {
      const std::optional<int> code = ParseGrpcStatus(status_values.back());
      if (!code) {
        return Status(Code::kInternal,
                      "transport: malformed grpc-status: " + Quote(status_values.back()));
      }
      const auto message_values = reply_.trailers.Get("grpc-message");
      std::string message =
          message_values.empty() ? std::string() : DecodeGrpcMessage(message_values.back());
      if (*code != 0) return Status(static_cast<Code>(*code), std::move(message));
      if (!have_message_) {
        const FramerResult r = framer_.End();
        if (r.kind != FramerResult::Kind::kMessage) {
          return Status(Code::kInternal, r.status.message() == "EOF"
                                             ? "server sent no response message"
                                             : "response message: " + r.status.message());
        }
        have_message_ = true;
      }
      reply_.message = std::move(framer_.message());
      return Status::Ok();
    }
  }
  if (goaway_refused_) {
    return Status(Code::kUnavailable, "the server is going away (GOAWAY with error code: " +
                                          std::to_string(goaway_code_) + ")");
  }
  if (!ended_by_server_ && error_code != NGHTTP2_NO_ERROR) {
    return Status(CodeForReset(error_code),
                  "stream terminated by RST_STREAM with error code: " + std::to_string(error_code));
  }
  return Status(Code::kInternal, "server closed the stream without a grpc-status");
}

void ClientSession::Finish(Status status) {
  if (done_) return;
  done_ = true;
  reply_.status = std::move(status);
}

}  // namespace kelm::rpc::http2
