// What a handler sees of its call: the incoming metadata (absent or present),
// the deadline, cancellation, and a way to attach trailing metadata.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/metadata.h"

namespace kelm::rpc {

class CallContext {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context with no metadata attached at all, as a direct invocation has.
  CallContext() = default;
  CallContext(const Metadata* incoming, std::optional<TimePoint> deadline)
      : incoming_(incoming), deadline_(deadline) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Makes this the context of a new call, as the constructor would; the
  // trailer's buffer stays for it (see Metadata::Clear()).
  void Renew(const Metadata* incoming, std::optional<TimePoint> deadline);

  // Null when the call carries no metadata; a present but empty set is not null.
  const Metadata* incoming_metadata() const { return incoming_; }
  std::optional<TimePoint> deadline() const { return deadline_; }

  bool cancelled() const { return cancelled_; }
  // The failure a context reports once it is done: DEADLINE_EXCEEDED or
  // CANCELLED with their texts; OK while the call goes on.
  Status Err() const;

  // Merged after any values already attached; fails once the stream is closed.
  Status SetTrailer(const Metadata& md);
  Status SetTrailer(Metadata&& md);  // takes the set over when nothing is attached yet
  Status SetTrailer(std::string_view key, std::string_view value);  // one value
  const Metadata& trailer() const { return trailer_; }

  // The server's side of the call.
  void Cancel() { cancelled_ = true; }
  void MarkClosed() { closed_ = true; }

 private:
  // OK while trailing metadata may still be attached.
  Status Attachable() const;

  const Metadata* incoming_ = nullptr;
  std::optional<TimePoint> deadline_;
  Metadata trailer_;
  bool cancelled_ = false;
  bool closed_ = false;
};

}  // namespace kelm::rpc
