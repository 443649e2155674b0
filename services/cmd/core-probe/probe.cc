/*
 * Makes one health check call and folds its outcome into a string: a failed call and an answer
 * with status false each give a line, and success gives the empty string, which main turns into
 * exit status 0.
 */
#include "services/cmd/core-probe/probe.h"

#include <algorithm>

#include "base/quote.h"
#include "base/utf8.h"
#include "rpc/client.h"
#include "services/proto/core_grpc.pb.h"

namespace core {
namespace {

// Verbatim when that keeps the line one line and readable.
std::string Printable(const std::string& text) {
  const bool plain =
      kelm::utf8::IsValid(text) && std::none_of(text.begin(), text.end(), [](char c) {
        // The unsigned cast keeps bytes from 0x80 up out of the control range, so valid UTF-8 such
        // as "é" stays verbatim, while a line feed (0x0a) forces quoting.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
  return plain ? text : kelm::Quote(text);
}

}  // namespace

std::string Probe(const ProbeOptions& options) {
  kelm::rpc::CallOptions call;
  call.timeout = options.timeout;
  if (!options.sdk_version.empty()) call.metadata.Append("sdk-version", options.sdk_version);
  HealthCheckRequest request;
  request.set_version(options.version);

  const kelm::StatusOr<HealthCheckResponse> response =
      CoreClient(options.addr).Check(request, call);
  if (!response.ok()) {
    const kelm::Status& s = response.status();
    return "core-probe: rpc error: code = " + kelm::CodeName(s.code()) +
           " desc = " + Printable(s.message());
  }
  if (!response->status()) {
    return "core-probe: not serving: status = false, message = " + kelm::Quote(response->message());
  }
  return {};
}

}  // namespace core
