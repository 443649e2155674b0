// TCP options for every accepted connection, in one place.
#pragma once

namespace kelm::net {

// TCP_NODELAY on, so small HTTP/2 frames leave at once; keep-alive probing
// after 15 s of silence, every 15 s, at most 9 probes, so a vanished peer is
// found. Errors are ignored: a connection is served without an option rather
// than dropped for it. The blocking mode is left as it is.
void ConfigureAcceptedSocket(int fd);

// TCP_NOTSENT_LOWAT: past `bytes` unsent, TCP holds the writer up, so what a
// peer does not read stays bounded rather than filling an autotuned send
// buffer of megabytes. 0 or less leaves the kernel's default. Best effort:
// without it the kernel's own buffer bounds what waits.
void LimitUnsentBytes(int fd, int bytes);

}  // namespace kelm::net
