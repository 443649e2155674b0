// core-probe's one check, apart from the command line so tests can run it in
// process: call core.Core/Check once and say in one line what went wrong.
#pragma once

#include <chrono>
#include <string>

namespace core {

struct ProbeOptions {
  std::string addr = "127.0.0.1:50051";
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);  // the whole probe
  std::string version;                                         // the request's version field
  std::string sdk_version;  // the "sdk-version" metadata header; empty sends none
};

// Empty when the server answered OK with status true. Otherwise one line,
// without a line feed:
//   core-probe: rpc error: code = <code name> desc = <message>
//   core-probe: not serving: status = false, message = <message in quotes>
// A message that would break the line (control characters, bytes that are
// not UTF-8) is shown in quotes with escapes.
std::string Probe(const ProbeOptions& options);

}  // namespace core
