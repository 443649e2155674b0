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
  std::string line = "metadata: [";
  bool first = true;
  for (const std::string& v : md->Get("version")) {
    if (!first) line += ' ';
    line += v;
    first = false;
  }
  line += ']';
  kelm::log::Print(line);
  kelm::log::Print("SDK Version: " + in.version());

  // A reset stream refuses the trailer; the answer is lost anyway.
  (void)ctx.SetTrailer(kelm::rpc::Metadata::FromPairs({{"trailer-key", "val"}}));

  auto out = std::make_unique<HealthCheckResponse>();
  out->set_status(true);
  out->set_message("ok");
  return out;
}

}  // namespace core
