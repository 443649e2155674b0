// The RPC framework's diagnostic log, on standard error beside the program's
// log. Silent in normal operation: by default only ERROR and FATAL lines are
// written, and the framework writes those only on internal faults.
//
// Text form:  "<date time><SEVERITY>: [<tag>] <message>\n"
// JSON form:  {"message":"[<tag>] <message>","severity":"<SEVERITY>"}\n
// Tags name the part of the framework: "core" for the server and service
// registration, "transport" for HTTP/2.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace kelm::rpc {

enum class Severity { kInfo, kWarning, kError, kFatal };

struct DiagLogSettings {
  std::string severity;   // threshold: "", "ERROR"/"error", "WARNING"/"warning", "INFO"/"info"
  std::string verbosity;  // decimal level for VEnabled; anything else counts as 0
  std::string format;     // "json" in any letter case, else text

  // RPC_LOG_SEVERITY, RPC_LOG_VERBOSITY, RPC_LOG_FORMAT; unset reads as "".
  static DiagLogSettings FromEnvironment();
};

class DiagLog {
 public:
  // An empty sink means standard error, an empty clock the system clock.
  explicit DiagLog(const DiagLogSettings& settings, log::Logger::Sink sink = {},
                   log::Logger::Clock clock = {});

  DiagLog(const DiagLog&) = delete;
  DiagLog& operator=(const DiagLog&) = delete;

  bool Enabled(Severity s) const;
  // Detailed informational lines: INFO passes the threshold and level <= verbosity.
  bool VEnabled(int level) const;

  void Log(Severity s, std::string_view tag, std::string_view message);
  // Logs at FATAL (if the threshold lets it through), then exits with status 1
  // either way.
  [[noreturn]] void Fatal(std::string_view tag, std::string_view message);

 private:
  // Lowest severity written; one past kFatal writes nothing.
  int threshold_;
  int verbosity_;
  bool json_;
  log::Logger::Sink sink_;
  log::Logger::Clock clock_;
  std::mutex mu_;
};

// The process-wide diagnostic log; reads the environment on first use.
DiagLog& Diag();

}  // namespace kelm::rpc
