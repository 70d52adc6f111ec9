#include "core/log_sink.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "core/output.h"

namespace qb {

struct LogSink::Impl {
  Impl(int descriptor, LogSinkLimits l) : fd(descriptor), limits(l) {}

  const int fd;
  const LogSinkLimits limits;

  std::mutex mu;
  std::condition_variable wake;  // the writer: lines, a count or the stop
  std::condition_variable idle;  // flush: the writer has written everything
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  // Set by the first line that finds no room, cleared when the writer takes the queue: lines keep
  // their order with the count, which is written right after the lines queued before it.
  bool full = false;
  std::size_t dropped = 0;
  bool writing = false;
  bool stopping = false;
  bool running = false;
  std::thread writer;

  bool drained() const { return queue.empty() && dropped == 0 && !writing; }

  // Lines leave in writes of whole lines, as many as fit in one atomic pipe write.
  void write_out(std::deque<std::string>& lines, std::size_t lost) {
    if (lost > 0) lines.push_back(dropped_lines_report(lost));
    std::string chunk;
    for (auto& line : lines) {
      if (!chunk.empty() && chunk.size() + line.size() > PIPE_BUF) {
        write_fd(fd, chunk);
        chunk.clear();
      }
      chunk += line;
    }
    if (!chunk.empty()) write_fd(fd, chunk);
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty() || dropped > 0 || stopping; });
      if (queue.empty() && dropped == 0) return;  // stopping, with everything written
      std::deque<std::string> lines;
      lines.swap(queue);
      queued_bytes = 0;
      full = false;
      const std::size_t lost = std::exchange(dropped, 0);
      writing = true;
      lock.unlock();
      write_out(lines, lost);
      lines.clear();
      lock.lock();
      writing = false;
      if (drained()) idle.notify_all();
    }
  }
};

LogSink::LogSink(int fd, LogSinkLimits limits) : impl_(std::make_shared<Impl>(fd, limits)) {}

LogSink::~LogSink() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

void LogSink::start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->running) return;
  try {
    impl_->writer = std::thread([impl = impl_] { impl->run(); });
    impl_->running = true;
  } catch (const std::system_error&) {
    // No thread to be had: lines stay plain writes, as before the start.
  }
}

void LogSink::post(std::string_view line) {
  Impl& s = *impl_;
  std::string owned(line);  // allocated outside the lock
  {
    std::unique_lock lock(s.mu);
    if (s.running) {
      if (s.full || s.queue.size() >= s.limits.max_lines || s.queued_bytes + owned.size() > s.limits.max_bytes) {
        s.full = true;
        ++s.dropped;
        return;
      }
      s.queued_bytes += owned.size();
      s.queue.push_back(std::move(owned));
      lock.unlock();
      s.wake.notify_one();
      return;
    }
  }
  write_fd(s.fd, owned);
}

bool LogSink::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->running) return true;
  return impl_->idle.wait_for(lock, limit, [&] { return impl_->drained(); });
}

std::string dropped_lines_report(std::size_t n) {
  return fmt::format("proxy: {} log line{} dropped while standard error was blocked\n", n, n == 1 ? "" : "s");
}

LogSink& stderr_log() {
  static LogSink* sink = new LogSink(STDERR_FILENO);
  return *sink;
}

void start_stderr_log() {
  stderr_log().start();
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit([] { stderr_log().flush(kLogFlushLimit); }); });
}

}  // namespace qb
