// net: TCP listening, the accept loop and accepted-socket options; dial.h
// has the outgoing side.
//
// Offers a listener on the wildcard address (one dual-stack IPv6 socket where
// the host allows IPv4-mapped addresses, else IPv4), a blocking accept loop
// that owns the backoff for temporary failures, and the TCP options every
// accepted connection gets. What happens to an accepted socket is the
// caller's business: the loop only hands it over.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace kelm::net {

// The system's description of `err` with its first letter lowered, as it
// appears in failure texts ("address already in use").
std::string ErrnoText(int err);

// The listen queue length from the text of /proc/sys/net/core/somaxconn:
// 128 when it is unreadable or 0, at most 65535.
int ParseSomaxconn(std::string_view text);

class Listener {
 public:
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound address: "[::]:50051" for the IPv6 socket, "0.0.0.0:50051" for
  // IPv4, with the port the system chose when asked for port 0.
  const std::string& Addr() const { return addr_; }
  // Gives up ownership of the fd; the listener no longer closes it.
  int Release();

 private:
  int fd_ = -1;
  std::string addr_;
};

// Listens on `network` "tcp" at `address` ":<port>" (the empty host is the
// wildcard). Failures are kUnknown with texts such as
// "listen tcp: address 65536: invalid port" or
// "listen tcp :50051: bind: address already in use".
StatusOr<Listener> Listen(std::string_view network, std::string_view address);

}  // namespace kelm::net
