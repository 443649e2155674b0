// core-probe: calls the health check of a core server once, for exec probes
// and scripts. Silent with exit status 0 when the server is healthy; one line
// on standard error and exit status 1 otherwise; 2 for a bad command line.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/write_all.h"
#include "flags/duration.h"
#include "flags/flag_set.h"
#include "rpc/client.h"
#include "services/cmd/core-probe/probe.h"

namespace {

const core::ProbeOptions kDefaults;

kelm::flags::FlagSet& Flags() { return kelm::flags::CommandLine(); }

std::string* const addr = Flags().String("addr", kDefaults.addr, "The server address, host:port");
std::chrono::nanoseconds* const timeout =
    Flags().Duration("timeout", kDefaults.timeout, "Bound on the whole check, connect included");
std::string* const version =
    Flags().String("version", kDefaults.version, "The version field of the request");
std::string* const sdk_version = Flags().String(
    "sdk-version", kDefaults.sdk_version, "Sent as the sdk-version metadata header if not empty");

// One write, so the line and the usage text never interleave with others.
void WriteStderr(std::string_view text) { kelm::WriteAll(STDERR_FILENO, text); }

[[noreturn]] void UsageError(const std::string& message) {
  WriteStderr(message + "\n" + Flags().Usage());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  kelm::flags::ParseOrExit(Flags(), argc, argv);
  if (!Flags().Args().empty()) {
    UsageError("unexpected argument: " + Flags().Args().front());
  }
  if (timeout->count() <= 0) {
    UsageError("flag -timeout must be positive, not " + kelm::flags::FormatDuration(*timeout));
  }
  if (const auto hp = kelm::rpc::SplitHostPort(*addr); !hp.ok()) {
    UsageError("invalid value " + kelm::Quote(*addr) + " for flag -addr: " + hp.status().message());
  }

  const std::string line = core::Probe({*addr, *timeout, *version, *sdk_version});
  if (line.empty()) return EXIT_SUCCESS;
  WriteStderr(line + "\n");
  return EXIT_FAILURE;
}
