// Log lines of the serving path leave the calling thread at once: a bounded queue, and a thread of
// their own that writes them out. A standard error nobody reads (a stalled supervisor, a full
// terminal pipe) then costs lines, never a worker: lines that find the queue full are counted and
// dropped, and the count is written once the stream takes lines again.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qb {

struct LogSinkLimits {
  std::size_t max_lines = 2048;
  std::size_t max_bytes = 256 * 1024;
};

// Whole lines in, whole lines out: each line leaves in one write, never split or interleaved with
// another line of the sink. Safe to call from any thread.
class LogSink {
 public:
  explicit LogSink(int fd, LogSinkLimits limits = {});
  // Stops the writer after it wrote what is queued: the descriptor must take writes by then.
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Starts the writer thread; until then a line is written by the caller, as a plain write.
  void start();
  void post(std::string_view line);
  // Waits until every queued line and the count of dropped ones are written; false when the
  // limit passed first (the writer goes on in the background).
  bool flush(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "proxy: N log lines dropped while standard error was blocked\n"
std::string dropped_lines_report(std::size_t n);

// The process's sink on standard error, never freed: its writer may still be blocked in a write
// when the process exits.
LogSink& stderr_log();

// The one call of the serving path (worker and blocking-pool threads): the line goes through
// stderr_log(), written by the caller when serve has not started the writer.
inline void log_line(std::string_view line) { stderr_log().post(line); }

// Serve starts the writer before it takes connections; what is queued at the end of serve, and at
// the process's exit, is written within a bounded wait.
void start_stderr_log();
inline constexpr std::chrono::milliseconds kLogFlushLimit{2000};

}  // namespace qb
