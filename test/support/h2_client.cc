#include "test/support/h2_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelm::test {
namespace {

int MillisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

// --- H2Client ---

H2Client::H2Client() = default;

H2Client::~H2Client() { Close(); }

bool H2Client::Connect(uint16_t port, const std::string& host) {
  Close();
  closed_ = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  for (addrinfo* ai = list; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
    } else {
      close(fd);
    }
  }
  freeaddrinfo(list);
  if (fd_ < 0) return false;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool H2Client::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Non-blocking per call: a full buffer returns a short count instead of
    // blocking past the deadline.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void H2Client::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void H2Client::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    closed_ = true;
  }
}

std::optional<Frame> H2Client::ReadFromSocket(Deadline deadline) {
  char buf[65536];
  for (;;) {
    if (auto f = reader_.Next()) {
      AutoAck(*f);
      return f;
    }
    if (closed_ || fd_ < 0) return std::nullopt;
    const int wait_ms = MillisUntil(deadline);
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      closed_ = true;
      return std::nullopt;
    }
    if (ready == 0) return std::nullopt;  // deadline passed
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      reader_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_ = true;  // EOF or reset; frames already buffered are still returned
    }
  }
}

std::optional<Frame> H2Client::ReadUntil(Deadline deadline) {
  if (!queued_.empty()) {
    Frame f = std::move(queued_.front());
    queued_.pop_front();
    return f;
  }
  return ReadFromSocket(deadline);
}

std::optional<Frame> H2Client::ReadFrame(std::chrono::milliseconds timeout) {
  return ReadUntil(std::chrono::steady_clock::now() + timeout);
}

bool H2Client::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!closed_ && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    const ssize_t n = ready < 0 ? -1 : recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      // Kept, so a test that still wants the frames can read them.
      reader_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_ = true;
    }
  }
  return true;
}

void H2Client::AutoAck(const Frame& f) {
  if (f.ack() || f.stream_id != 0) return;
  if (f.type == kSettings && auto_ack_settings_) {
    Send(SettingsFrame({}, true));
  } else if (f.type == kPing && auto_ack_pings_) {
    Send(PingFrame(f.PingData(), true));
  }
}

bool H2Client::Handshake(std::chrono::milliseconds timeout) {
  if (!Send(std::string(kClientPreface) + SettingsFrame({}))) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto f = ReadFromSocket(deadline)) {
    if (f->type == kSettings && !f->ack() && f->stream_id == 0) {
      server_settings_ = std::move(*f);
      // AutoAck has answered it already when that is switched on.
      return auto_ack_settings_ || Send(SettingsFrame({}, true));
    }
    queued_.push_back(std::move(*f));
  }
  return false;
}

std::string H2Client::HeadersFrame(uint32_t stream, const HeaderFields& fields, bool end_stream,
                                   bool end_headers) {
  return HeadersFrameFromBlock(stream, encoder_.Encode(fields), end_stream, end_headers);
}

std::string H2Client::HeaderBlockFrames(uint32_t stream, const HeaderFields& fields,
                                        bool end_stream, std::size_t max_fragment) {
  const std::string block = encoder_.Encode(fields);
  std::string_view rest = block;
  const std::size_t first = std::min(rest.size(), max_fragment);
  std::string out =
      HeadersFrameFromBlock(stream, rest.substr(0, first), end_stream, first == rest.size());
  rest.remove_prefix(first);
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), max_fragment);
    out += ContinuationFrame(stream, rest.substr(0, n), n == rest.size());
    rest.remove_prefix(n);
  }
  return out;
}

void CallResult::Add(Frame f) {
  switch (f.type) {
    case kHeaders:
      block_ends_stream_ = f.end_stream();
      [[fallthrough]];
    case kContinuation:
      if (f.end_headers()) {
        if (block_ends_stream_) {
          trailers = f.fields;
          ended = true;
        } else if (!seen_block_) {
          headers = f.fields;
        } else {
          trailers = f.fields;  // a second block without END_STREAM
        }
        seen_block_ = true;
      }
      break;
    case kData:
      data.append(f.Data());
      ended = f.end_stream();
      break;
    case kRstStream:
      rst = true;
      rst_code = f.ErrorCode();
      ended = true;
      break;
    default:
      break;
  }
  frames.push_back(std::move(f));
}

CallResult H2Client::ReadStream(uint32_t stream, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CallResult r;
  std::deque<Frame> others;  // frames of other streams, handed back afterwards
  auto next = [&]() -> std::optional<Frame> {
    while (!queued_.empty()) {
      Frame f = std::move(queued_.front());
      queued_.pop_front();
      if (f.stream_id == stream || f.stream_id == 0) return f;
      others.push_back(std::move(f));
    }
    return ReadFromSocket(deadline);
  };

  while (!r.ended) {
    std::optional<Frame> f = next();
    if (!f) {
      (closed_ ? r.closed : r.timed_out) = true;
      break;
    }
    if (f->stream_id == 0) {
      r.connection_frames.push_back(std::move(*f));
    } else if (f->stream_id != stream) {
      others.push_back(std::move(*f));
    } else {
      r.Add(std::move(*f));
    }
  }
  // Queue order stays wire order: anything ReadStream read from the socket
  // came after every frame that was queued.
  queued_.insert(queued_.begin(), std::make_move_iterator(others.begin()),
                 std::make_move_iterator(others.end()));
  return r;
}

}  // namespace kelm::test
