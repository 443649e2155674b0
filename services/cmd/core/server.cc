#include "services/cmd/core/server.h"

#include <string>

#include "log/logger.h"
#include "rpc/metadata.h"

namespace core {

kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> server::Check(kelm::rpc::CallContext& ctx,
                                                                   const HealthCheckRequest& in) {
  const kelm::rpc::Metadata* md = ctx.incoming_metadata();
  if (md == nullptr) return kelm::UnknownError("missing metadata");

  // Values verbatim between brackets, one space apart: two empty values print "[ ]".
  // Written straight into the log entry: a call builds no line of its own.
  kelm::log::PrintBuilt([md](std::string* line) {
    line->append("metadata: [");
    bool first = true;
    for (const std::string& v : md->Get("version")) {
      if (!first) line->push_back(' ');
      line->append(v);
      first = false;
    }
    line->push_back(']');
  });
  kelm::log::PrintBuilt(
      [&in](std::string* line) { line->append("SDK Version: ").append(in.version()); });

  // A reset stream refuses the trailer; the answer is lost anyway.
  (void)ctx.SetTrailer("trailer-key", "val");

  auto out = std::make_unique<HealthCheckResponse>();
  out->set_status(true);
  out->set_message("ok");
  return out;
}

}  // namespace core
