/*
 * Loops on write(2), dropping from the view what the kernel took, until it is empty or a write
 * fails.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kelm {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write took no bytes, so the same view is sent again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kelm
