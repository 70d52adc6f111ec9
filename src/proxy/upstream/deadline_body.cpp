#include "proxy/upstream/deadline_body.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/clock.h"

namespace qb {
namespace {

namespace asio = boost::asio;

ProxyError idle_error() {
  return ProxyError(codes::QB_5072, "body made no progress within the idle timeout; tearing down the tunnel");
}
ProxyError absolute_error() {
  return ProxyError(codes::QB_5073, "body exceeded the absolute transfer deadline; tearing down the tunnel");
}

// What the reads tell the watchdog: a read notes when its wait would pass the idle limit, and the
// watchdog, asleep until the earliest moment a limit could pass, checks that note when it wakes.
// Streaming a body thus costs no timer update per record. The body and its watchdog both hold it.
struct Watch {
  Watch(const asio::any_io_executor& ex, ManualClock* clock, BodyReader* body, SteadyTime absolute)
      : timer(ex, clock), inner(body), absolute_at(absolute) {}

  ClockTimer timer;
  BodyReader* const inner;  // the body's own; reached only before stop()
  const SteadyTime absolute_at;
  SteadyTime idle_at;    // when the read in progress passes the idle limit
  bool waiting = false;  // a read waits for bytes
  bool fired = false;    // the watchdog cancelled that read
  bool parked = false;   // the watchdog sleeps until the next read, not until a time
  bool stopped = false;

  void stop() {
    if (stopped) return;
    stopped = true;
    timer.cancel();
  }
};

// The watchdog of Asio's timeout example, started by a body's first read and ended by stop():
// asleep until the earliest moment a limit could pass, it then checks the time point the reads
// keep, and sleeps on, or cancels the read that waited too long. Between reads it sleeps until the
// next read wakes it. A completion handler that sets the next wait rather than a coroutine: a
// body costs one timer, not a coroutine's frames and hand-overs.
void watch(std::shared_ptr<Watch> w) {
  if (w->stopped) return;
  SteadyTime wake = SteadyTime::max();
  if (w->waiting && !w->fired) {
    const SteadyTime due = std::min(w->idle_at, w->absolute_at);
    if (w->timer.now() < due) {
      wake = due;
    } else {
      w->fired = true;
      w->inner->cancel();
    }
  }
  w->parked = wake == SteadyTime::max();
  ClockTimer& timer = w->timer;
  timer.expires_at(wake);
  timer.async_wait([w = std::move(w)](boost::system::error_code) mutable { watch(std::move(w)); });
}

class DeadlineBody final : public BodyReader {
 public:
  DeadlineBody(std::unique_ptr<BodyReader> inner, BodyTimeouts t, ManualClock* clock)
      : inner_(std::move(inner)), idle_(t.idle), clock_(clock), absolute_at_(clock_now(clock) + t.absolute) {}
  ~DeadlineBody() override {
    if (watch_) watch_->stop();
  }

  asio::awaitable<BodyResult> read_some(char* buf, std::size_t size) override {
    const SteadyTime now = clock_now(clock_);
    if (now >= absolute_at_) {
      inner_->cancel();
      co_return absolute_error();
    }
    const bool first = !watch_ || watch_->stopped;
    if (first) {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      watch_ = std::make_shared<Watch>(ex, clock_, inner_.get(), absolute_at_);
    }
    Watch& w = *watch_;
    w.idle_at = now + idle_;
    w.waiting = true;
    w.fired = false;
    if (first) {
      watch(watch_);
    } else if (w.parked) {
      w.parked = false;
      w.timer.cancel();
    }
    BodyResult r = co_await inner_->read_some(buf, size);
    w.waiting = false;
    // No read follows the end or a failure: the watchdog goes now rather than at its expiry.
    if (!r || *r == 0) w.stop();
    // Bytes or the end that arrived together with the watchdog's cancel are taken.
    if (r || !w.fired) co_return r;
    co_return clock_now(clock_) >= absolute_at_ ? absolute_error() : idle_error();
  }
  std::size_t read_ready(char* buf, std::size_t size) override {
    // Taking bytes that are at hand needs no watchdog; past the absolute limit the next read fails.
    if (clock_now(clock_) >= absolute_at_) return 0;
    return inner_->read_ready(buf, size);
  }
  std::optional<std::uint64_t> known_length() const override { return inner_->known_length(); }
  bool at_end() const override { return inner_->at_end(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<BodyReader> inner_;
  const std::chrono::milliseconds idle_;
  ManualClock* const clock_;
  const SteadyTime absolute_at_;
  std::shared_ptr<Watch> watch_;  // from the first read
};

}  // namespace

std::unique_ptr<BodyReader> deadline_body_new(std::unique_ptr<BodyReader> inner, BodyTimeouts timeouts,
                                              ManualClock* clock) {
  return std::make_unique<DeadlineBody>(std::move(inner), timeouts, clock);
}

}  // namespace qb
