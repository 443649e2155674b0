// core: the health-check server's entry.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "flags/flag_set.h"
#include "log/logger.h"
#include "net/listener.h"
#include "rpc/server.h"
#include "services/cmd/core/server.h"

namespace {

// Declared before main runs, so the usage text always lists it.
const int64_t* const port = kelm::flags::CommandLine().Int64("port", 50051, "The server port");

}  // namespace

int main(int argc, char** argv) {
  // With a standard descriptor closed, the listener or a client socket would
  // take its number and receive our log lines.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return EXIT_FAILURE;
  }
  kelm::flags::ParseOrExit(kelm::flags::CommandLine(), argc, argv);

  auto listener = kelm::net::Listen("tcp", ":" + std::to_string(*port));
  if (!listener.ok()) kelm::log::Fatal("failed to listen: " + listener.status().message());

  kelm::rpc::Server s;
  static core::server impl;  // lives until the process ends
  core::RegisterCoreServer(&s, &impl);
  kelm::log::Print("server listening at " + listener->Addr());
  if (kelm::Status status = s.Serve(std::move(*listener)); !status.ok()) {
    kelm::log::Fatal("failed to serve: " + status.message());
  }
  return EXIT_SUCCESS;
}
