// The core service behind a server whose timers and memory budget come from
// the command line, for hostile-client tests that cannot wait out the
// defaults or fill the machine's memory. Arguments are name=milliseconds
// (names ending in _ms), name=bytes or worker_threads=N pairs; anything else is an error. Logs the
// same start-up line as the real program, so tests treat both alike.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "net/listener.h"
#include "rpc/server.h"
#include "rpc/server_options.h"
#include "services/cmd/core/server.h"

namespace {

bool Apply(std::string_view arg, kelm::rpc::ServerOptions& o) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = arg.substr(0, eq);
  char* end = nullptr;
  const std::string value(arg.substr(eq + 1));
  const long long ms = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || ms < 0) return false;
  const std::chrono::milliseconds t(ms);
  const auto bytes = static_cast<std::size_t>(ms);
  if (name == "server_memory_budget_bytes") {
    o.server_memory_budget_bytes = bytes;
  } else if (name == "worker_threads") {
    o.worker_threads = static_cast<unsigned>(ms);
  } else if (name == "handshake_timeout_ms") {
    o.handshake_timeout = t;
  } else if (name == "goaway_close_delay_ms") {
    o.goaway_close_delay = t;
  } else if (name == "close_linger_ms") {
    o.close_linger = t;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kelm::rpc::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!Apply(argv[i], options)) {
      std::fprintf(stderr, "bad argument: %s\n", argv[i]);
      return 2;
    }
  }
  auto listener = kelm::net::Listen("tcp", ":0");
  if (!listener.ok()) kelm::log::Fatal("failed to listen: " + listener.status().message());
  kelm::rpc::Server s(options);
  static core::server impl;
  core::RegisterCoreServer(&s, &impl);
  kelm::log::Print("server listening at " + listener->Addr());
  if (kelm::Status status = s.Serve(std::move(*listener)); !status.ok()) {
    kelm::log::Fatal("failed to serve: " + status.message());
  }
  return EXIT_SUCCESS;
}
