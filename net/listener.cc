/*
 * Opens the server's listening socket and holds it in a move-only owner. Listen checks the address
 * text before it touches the network, then picks the socket family, binds, listens, and asks the
 * kernel which port it got. Each failure becomes a status whose text names the failing step, with
 * the system's reason put through ErrnoText. The queue length comes from the kernel's own limit,
 * read once per process.
 */
#include "net/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/fd.h"

namespace kelm::net {
namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kMaxBacklog = 65535;

// The file is read on the first call and the result kept, so a later change to the setting is not
// seen until the process restarts. A failed open or read passes empty text on, which gives the
// default of 128.
int ListenBacklog() {
  static const int backlog = [] {
    char buf[32];
    ssize_t n = -1;
    const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      do {
        n = ::read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      ::close(fd);
    }
    return ParseSomaxconn(n > 0 ? std::string_view(buf, static_cast<std::size_t>(n))
                                : std::string_view());
  }();
  return backlog;
}

// Decimal port text, maybe with a sign; nullopt-like -1 when it is no port.
int ParsePort(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return -1;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  // The sign was taken off above, so "-0" is port 0 while "-1" is refused. A leading plus never
  // gets this far, because from_chars does not accept one.
  if (v > 65535 || (negative && v != 0)) return -1;
  return static_cast<int>(v);
}

int SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  // ASCII capitals and small letters are 32 apart, so 'A' (65) becomes 'a' (97). Only the first
  // letter changes, and the locale plays no part.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

int ParseSomaxconn(std::string_view text) {
  // The proc file ends in a newline, which would otherwise fail the whole-text check below.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text left over after the digits, as in "12ab", makes the whole value unreadable. On overflow
  // from_chars still steps over all the digits, so 99999999999999999999 passes this check and is
  // capped below.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return kDefaultBacklog;
  }
  if (ec == std::errc::result_out_of_range) return v < 0 ? kDefaultBacklog : kMaxBacklog;
  if (v <= 0) return kDefaultBacklog;
  return v > kMaxBacklog ? kMaxBacklog : static_cast<int>(v);
}

// The source is left with -1, so its destructor closes nothing and the socket keeps one owner.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check, moving a listener onto itself would close its own socket and then keep the
  // dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The address stays readable afterwards; the caller must now close the returned descriptor.
int Listener::Release() { return std::exchange(fd_, -1); }

StatusOr<Listener> Listen(std::string_view network, std::string_view address) {
  const std::string net(network);
  if (network != "tcp") return UnknownError("listen " + net + ": unknown network " + net);
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return UnknownError("listen tcp: address " + std::string(address) +
                        ": missing port in address");
  }
  // The last colon ends the host, so "[::]:80" is refused here with its colon at index 4, while
  // ":80" has it at 0 and goes on.
  if (colon != 0) {
    return UnknownError("listen tcp: address " + std::string(address) +
                        ": only the wildcard host is supported");
  }
  const std::string_view port_text = address.substr(colon + 1);
  const int port = ParsePort(port_text);
  if (port < 0) {
    return UnknownError("listen tcp: address " + std::string(port_text) + ": invalid port");
  }

  const std::string where = "listen tcp " + std::string(address) + ": ";
  // errno is passed as an argument, so it is read before the string building here can change it.
  auto fail = [&where](const char* call, int err) {
    return UnknownError(where + call + ": " + ErrnoText(err));
  };

  // One dual-stack IPv6 socket where IPv4-mapped addresses work; IPv4 where
  // the host has no IPv6 or will not turn V6ONLY off.
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool v6 = fd.get() >= 0;
  // Only a host without IPv6 goes on to IPv4. Other errors, such as running out of descriptors,
  // are reported as they are.
  if (!v6 && errno != EAFNOSUPPORT) return fail("socket", errno);
  if (v6 && SetInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v4 >= 0) {
      fd.reset(v4);
      v6 = false;
    } else if (errno != EAFNOSUPPORT) {
      return fail("socket", errno);
    }  // else: no IPv4 at all, and the IPv6-only socket serves everyone there is.
  }
  // The second test skips this when the branch above has already put an IPv4 socket in place.
  if (!v6 && fd.get() < 0) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("socket", errno);
  }

  // Lets a restarted server bind while the old one's connections linger in
  // TIME_WAIT; a port that a live listener holds still fails.
  if (SetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) != 0) return fail("setsockopt", errno);

  // Large enough for either family, and used again below to receive the bound address.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), ListenBacklog()) != 0) return fail("listen", errno);

  // getsockname reads this as the buffer's size and overwrites it with the address's length, so it
  // must be set back to the full size after bind.
  len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail("getsockname", errno);
  }
  // For ":0" this is the port the kernel chose, not the 0 that was asked for.
  const int bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::string addr = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(bound);
  // The socket changes owner only here; on the failing paths above it still belongs to fd.
  return Listener(fd.release(), std::move(addr));
}

}  // namespace kelm::net
