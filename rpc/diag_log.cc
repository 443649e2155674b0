/*
 * Turns three setting strings into an integer threshold, a verbosity and a format flag once, at
 * construction, then filters and formats lines against them. Nothing changes these values later,
 * so Enabled and VEnabled read them without the mutex. Log builds the whole line in a local string
 * and locks only to hand it to the sink, which keeps lines from different threads apart; the clock
 * runs outside that lock and may be called concurrently.
 */
#include "rpc/diag_log.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace kelm::rpc {
namespace {

// The enumerators run from 0 to 3, so this is 4 and the >= test in Enabled fails even for kFatal.
constexpr int kSilent = static_cast<int>(Severity::kFatal) + 1;

// Letter case is not folded here, unlike in IsJson: "Error" matches no spelling and silences the
// log.
int ParseThreshold(std::string_view s) {
  if (s.empty() || s == "ERROR" || s == "error") return static_cast<int>(Severity::kError);
  if (s == "WARNING" || s == "warning") return static_cast<int>(Severity::kWarning);
  if (s == "INFO" || s == "info") return static_cast<int>(Severity::kInfo);
  return kSilent;
}

int ParseVerbosity(std::string_view s) {
  // std::from_chars takes a leading '-' but no '+', so one plus is removed by hand: "+3" gives 3,
  // "++3" gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in ec, trailing text only in end: "2x" parses 2 without an error but stops at
  // the 'x'.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

bool IsJson(std::string_view s) {
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "json"[i]) return false;
  }
  return true;
}

const char* Name(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarning:
      return "WARNING";
    case Severity::kError:
      return "ERROR";
    case Severity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// JSON string body: quotes, backslashes and control characters escaped;
// bytes that are not UTF-8 become U+FFFD so the line stays valid JSON.
void AppendJsonEscaped(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const utf8::Rune r = utf8::Decode(s.substr(i));
      if (r.valid) {
        out->append(s.substr(i, r.length));
      } else {
        out->append("\\ufffd");
      }
      // The loop advances only if length is at least 1, for invalid bytes too.
      i += r.length;
      continue;
    }
    switch (b) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (b < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xf]);
        } else {
          out->push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

DiagLogSettings DiagLogSettings::FromEnvironment() {
  return {Getenv("RPC_LOG_SEVERITY"), Getenv("RPC_LOG_VERBOSITY"), Getenv("RPC_LOG_FORMAT")};
}

DiagLog::DiagLog(const DiagLogSettings& settings, log::Logger::Sink sink, log::Logger::Clock clock)
    : threshold_(ParseThreshold(settings.severity)),
      verbosity_(ParseVerbosity(settings.verbosity)),
      json_(IsJson(settings.format)),
      sink_(sink ? std::move(sink) : log::Logger::Sink(&log::WriteStderr)),
      clock_(clock ? std::move(clock)
                   : log::Logger::Clock([] { return std::chrono::system_clock::now(); })) {}

bool DiagLog::Enabled(Severity s) const { return static_cast<int>(s) >= threshold_; }

bool DiagLog::VEnabled(int level) const { return Enabled(Severity::kInfo) && level <= verbosity_; }

void DiagLog::Log(Severity s, std::string_view tag, std::string_view message) {
  if (!Enabled(s)) return;
  std::string line;
  line.reserve(64 + tag.size() + message.size());
  if (json_) {
    line.append("{\"message\":\"[");
    AppendJsonEscaped(&line, tag);
    line.append("] ");
    AppendJsonEscaped(&line, message);
    line.append("\",\"severity\":\"").append(Name(s)).append("\"}\n");
  } else {
    log::AppendDateTime(&line, clock_());
    line.append(Name(s)).append(": [").append(tag).append("] ").append(message);
    // Only a final newline is checked; one inside the message stays and splits the text entry over
    // two lines.
    if (message.empty() || message.back() != '\n') line.push_back('\n');
  }
  // The sink must not log to this same object, as the mutex is not recursive, and must copy what
  // it keeps of the line.
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

void DiagLog::Fatal(std::string_view tag, std::string_view message) {
  Log(Severity::kFatal, tag, message);
  std::_Exit(1);  // as log::Logger::Fatal: no static destructors under live threads
}

DiagLog& Diag() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static DiagLog* diag = new DiagLog(DiagLogSettings::FromEnvironment());  // never destroyed
  return *diag;
}

}  // namespace kelm::rpc
