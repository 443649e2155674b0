// LD_PRELOAD shim for measurement only: a write(2) to fd 2 returns at once,
// as if the kernel had taken it, so a run shows what the log's system calls
// cost the server. Output on stderr is lost; never use it beyond bench/.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>

extern "C" ssize_t write(int fd, const void* buf, std::size_t n) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (fd == STDERR_FILENO) return static_cast<ssize_t>(n);
  return real(fd, buf, n);
}
