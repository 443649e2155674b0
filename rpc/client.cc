/*
 * Makes a unary call over a fresh socket. UnaryCall encodes the message and hands it to
 * UnaryCallBytes, which splits the address, dials, fills in authority and timeout, starts a
 * session and lets Exchange move bytes between session and socket until the session is done. One
 * absolute deadline, fixed at the start, governs both dialing and polling, so time spent on the
 * first is lost to the second. Failures before a reply come back as the status of an otherwise
 * default UnaryReply.
 */
#include "rpc/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "net/dial.h"
#include "net/listener.h"
#include "rpc/codec.h"
#include "rpc/http2/client_session.h"

namespace kelm::rpc {
namespace {

using Clock = std::chrono::steady_clock;

Status DeadlineExceeded() { return Status(Code::kDeadlineExceeded, "context deadline exceeded"); }

Status ConnectionError(const std::string& what, int err) {
  return Status(Code::kUnavailable, "connection error: " + what + ": " + net::ErrnoText(err));
}

// Runs the session over fd until the call is done or the deadline passes.
Status Exchange(int fd, http2::ClientSession& session, Clock::time_point deadline) {
  std::string out;
  std::size_t out_sent = 0;
  char buf[16384];
  while (!session.done()) {
    // The session is asked for more output only once the last batch has gone out in full; out_sent
    // marks how far a partial send got.
    if (out_sent == out.size()) {
      out.clear();
      out_sent = 0;
      if (Status s = session.FlushTo(&out); !s.ok()) return s;
    }
    // POLLOUT is requested only with bytes pending, since an idle socket is nearly always writable
    // and would wake the loop without pause.
    const bool want_write = out_sent < out.size();
    const int revents =
        net::PollUntil(fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), deadline);
    if (revents == 0) return DeadlineExceeded();
    if (revents < 0) return ConnectionError("poll", errno);

    if (want_write && (revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
      // EAGAIN and EINTR leave out_sent as it was, so the same bytes are offered again after the
      // next poll.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return ConnectionError("write", errno);
      if (n > 0) out_sent += static_cast<std::size_t>(n);
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        session.ReceiveEof();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return ConnectionError("read", errno);
      } else if (n > 0) {
        (void)session.Receive(reinterpret_cast<const uint8_t*>(buf), static_cast<std::size_t>(n));
      }
    }
  }
  // OK says only that the session finished; how the call itself ended is in session.reply().
  return Status::Ok();
}

}  // namespace

StatusOr<HostPort> SplitHostPort(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return Status(Code::kInvalidArgument, std::string(why));
  };
  // The last colon separates the port, so those inside a bracketed literal stay with the host:
  // "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected bracket in address");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (host.empty()) return bad("missing host in address");
  int value = 0;
  for (char c : port) {
    // Testing value before it grows keeps long ports from overflowing it: it reaches at most 65535
    // * 10 + 9 = 655359 before the next digit is refused.
    if (c < '0' || c > '9' || value > 65535) return bad("invalid port in address");
    value = value * 10 + (c - '0');
  }
  // The loop tests value only before adding a digit, so the result of the last one is tested here:
  // "65536" gets through the loop and fails now.
  if (port.empty() || value > 65535) return bad("invalid port in address");
  return HostPort{std::string(host), std::string(port)};
}

http2::UnaryReply UnaryCallBytes(std::string_view address, http2::UnaryRequest request,
                                 std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  // A timeout of centuries would overflow the clock; it means "no deadline".
  const Clock::time_point deadline =
      timeout >= Clock::time_point::max() - now
          ? Clock::time_point::max()
          : now + std::chrono::duration_cast<Clock::duration>(timeout);
  http2::UnaryReply failed;
  const StatusOr<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) {
    failed.status = hp.status();
    return failed;
  }
  StatusOr<Fd> fd = net::Dial(hp->host, hp->port, deadline);
  if (!fd.ok()) {
    failed.status = fd.status().code() == Code::kDeadlineExceeded
                        ? DeadlineExceeded()
                        : Status(Code::kUnavailable, "connection error: " + fd.status().message());
    return failed;
  }

  request.authority = std::string(address);
  // What is left after connecting is what the server gets to work with.
  request.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  // Dialing may have used up the time; then nothing is sent.
  if (request.timeout.count() <= 0) {
    failed.status = DeadlineExceeded();
    return failed;
  }
  // The session takes the request over, so authority and timeout must be set before this point.
  http2::ClientSession session(std::move(request));
  if (Status s = session.Start(); !s.ok()) {
    failed.status = std::move(s);
    return failed;
  }
  if (Status s = Exchange(fd->get(), session, deadline); !s.ok()) {
    failed.status = std::move(s);
    return failed;
  }
  return std::move(session.reply());
}

Status UnaryCall(std::string_view address, std::string_view method,
                 const google::protobuf::Message& request, google::protobuf::Message* response,
                 const CallOptions& options, Metadata* trailers) {
  http2::UnaryRequest req;
  req.path = std::string(method);
  req.metadata = options.metadata;
  // Encoding comes first, so a message that cannot be encoded fails without opening a connection.
  if (Status s = Marshal(request, &req.message); !s.ok()) {
    return Status(Code::kInternal, "grpc: error while marshaling: " + s.message());
  }
  http2::UnaryReply reply = UnaryCallBytes(address, std::move(req), options.timeout);
  // Trailers are handed over before the status is looked at, so a call the server refused still
  // delivers them.
  if (trailers != nullptr) *trailers = std::move(reply.trailers);
  if (!reply.status.ok()) return reply.status;
  if (Status s = Unmarshal(reply.message, response); !s.ok()) {
    return Status(Code::kInternal,
                  "grpc: failed to unmarshal the received message: " + s.message());
  }
  return Status::Ok();
}

}  // namespace kelm::rpc
