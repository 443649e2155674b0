// TCP options for every accepted connection, in one place.
#pragma once

namespace kelm::net {

// TCP_NODELAY on, so small HTTP/2 frames leave at once; keep-alive probing
// after 15 s of silence, every 15 s, at most 9 probes, so a vanished peer is
// found. Errors are ignored: a connection is served without an option rather
// than dropped for it. The blocking mode is left as it is.
void ConfigureAcceptedSocket(int fd);

}  // namespace kelm::net
