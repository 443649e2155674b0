#include "rpc/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "base/fd.h"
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

// Waits for `events` on fd until the deadline: the revents, 0 at the
// deadline, or -1 with errno.
int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so we never wake just before the deadline and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n > 0) return p.revents;
  }
}

// A connected non-blocking socket, trying each address the name has.
StatusOr<Fd> Connect(std::string_view address, const HostPort& hp, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rv = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rv != 0) {
    return Status(Code::kUnavailable,
                  "connection error: lookup " + hp.host + ": " + ::gai_strerror(rv));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  Status last = Status(Code::kUnavailable, "connection error: no address for " + hp.host);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = ConnectionError("socket", errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int revents = PollUntil(fd.get(), POLLOUT, deadline);
        if (revents == 0) return DeadlineExceeded();
        socklen_t len = sizeof err;
        // A failed poll or getsockopt leaves its own errno.
        if (revents < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      last = ConnectionError("connect to " + std::string(address), err);
      continue;
    }
    // The request is one small write; waiting to coalesce it only adds delay.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return last;
}

// Runs the session over fd until the call is done or the deadline passes.
Status Exchange(int fd, http2::ClientSession& session, Clock::time_point deadline) {
  std::string out;
  std::size_t out_sent = 0;
  char buf[16384];
  while (!session.done()) {
    if (out_sent == out.size()) {
      out.clear();
      out_sent = 0;
      if (Status s = session.FlushTo(&out); !s.ok()) return s;
    }
    const bool want_write = out_sent < out.size();
    const int revents =
        PollUntil(fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), deadline);
    if (revents == 0) return DeadlineExceeded();
    if (revents < 0) return ConnectionError("poll", errno);

    if (want_write && (revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL);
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
  return Status::Ok();
}

}  // namespace

std::string CodeName(Code code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

StatusOr<HostPort> SplitHostPort(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return Status(Code::kInvalidArgument, std::string(why));
  };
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
    if (c < '0' || c > '9' || value > 65535) return bad("invalid port in address");
    value = value * 10 + (c - '0');
  }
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
  StatusOr<Fd> fd = Connect(address, *hp, deadline);
  if (!fd.ok()) {
    failed.status = fd.status();
    return failed;
  }

  request.authority = std::string(address);
  // What is left after connecting is what the server gets to work with.
  request.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (request.timeout.count() <= 0) {
    failed.status = DeadlineExceeded();
    return failed;
  }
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
  if (Status s = Marshal(request, &req.message); !s.ok()) {
    return Status(Code::kInternal, "grpc: error while marshaling: " + s.message());
  }
  http2::UnaryReply reply = UnaryCallBytes(address, std::move(req), options.timeout);
  if (trailers != nullptr) *trailers = std::move(reply.trailers);
  if (!reply.status.ok()) return reply.status;
  if (Status s = Unmarshal(reply.message, response); !s.ok()) {
    return Status(Code::kInternal,
                  "grpc: failed to unmarshal the received message: " + s.message());
  }
  return Status::Ok();
}

}  // namespace kelm::rpc
