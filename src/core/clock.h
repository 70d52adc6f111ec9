// The clock of deadlines and idle times that tests fire instead of sleeping through them (as
// Envoy's simulated time and Chromium's mock clocks do). Code that takes a `ManualClock*` reads the
// steady clock and waits on Asio's steady timer when it is null, at their own cost; a test hands in
// a ManualClock and moves its time by hand. Include only from .cpp files that use Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qb {

using SteadyTime = std::chrono::steady_clock::time_point;

// Time that moves only when advance() moves it. Thread-safe: the waits it completes are completed
// on their own timers' executors.
class ManualClock {
 public:
  ManualClock();  // at the steady clock's present
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime now() const;
  // Moves the time on by d and completes every wait then due, the earliest first.
  void advance(std::chrono::steady_clock::duration d);
  // The earliest expiry of the waits set: where a test that runs a context by hand moves the time
  // when nothing else is ready.
  std::optional<SteadyTime> next_expiry() const;
  std::size_t pending() const;  // waits set and not yet due

 private:
  friend class ClockTimer;
  struct Wait {
    Wait(SteadyTime t, boost::asio::any_io_executor e, boost::asio::steady_timer* w)
        : at(t), ex(std::move(e)), timer(w) {}
    const SteadyTime at;
    const boost::asio::any_io_executor ex;   // the timer's, where the wait is completed
    boost::asio::steady_timer* const timer;  // valid while live
    // Read and written on ex only: the timer still waits on this; the clock completed it.
    bool live = true;
    bool fired = false;
  };

  std::shared_ptr<Wait> enlist(SteadyTime at, boost::asio::steady_timer& timer);
  // On the timer's executor: the timer no longer waits on w.
  void withdraw(const std::shared_ptr<Wait>& w);
  static void fire(std::shared_ptr<Wait> w);

  mutable std::mutex mu_;
  SteadyTime now_;
  std::vector<std::shared_ptr<Wait>> waits_;
};

inline SteadyTime clock_now(const ManualClock* manual) {
  return manual ? manual->now() : std::chrono::steady_clock::now();
}

// Asio's steady timer, on the steady clock or on a manual clock, whose advance() completes the wait
// as the expiry would. One wait at a time; setting the expiry or cancelling ends it with
// operation_aborted, as on the steady timer.
class ClockTimer {
 public:
  explicit ClockTimer(const boost::asio::any_io_executor& ex, ManualClock* manual = nullptr)
      : timer_(ex), manual_(manual) {}
  ~ClockTimer() { forget(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  SteadyTime now() const { return clock_now(manual_); }
  boost::asio::any_io_executor get_executor() { return timer_.get_executor(); }

  void expires_at(SteadyTime at) {
    if (!manual_) {
      timer_.expires_at(at);
      return;
    }
    forget();
    at_ = at;
    timer_.cancel();
  }

  void cancel() {
    forget();
    timer_.cancel();
  }

  // Completes with an error_code: none at the expiry, operation_aborted when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (!manual_) {
            timer_.async_wait(std::move(handler));
          } else {
            wait_manual(std::move(handler));
          }
        },
        token);
  }

 private:
  // The steady timer waits for ever; the clock cancels it when the time comes and the wait is
  // then reported as expired. Waits set for ever are the clock's to end only by cancellation.
  template <class Handler>
  void wait_manual(Handler handler) {
    forget();
    timer_.expires_at(SteadyTime::max());
    if (at_ != SteadyTime::max()) wait_ = manual_->enlist(at_, timer_);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler, timer_.get_executor());
    auto done = [w = wait_, clock = manual_, h = std::move(handler)](boost::system::error_code ec) mutable {
      if (w) {
        if (w->fired) ec = {};
        clock->withdraw(w);
      }
      std::move(h)(ec);
    };
    timer_.async_wait(boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(ex, std::move(done))));
  }

  void forget() {
    if (!wait_) return;
    manual_->withdraw(wait_);
    wait_.reset();
  }

  boost::asio::steady_timer timer_;
  ManualClock* const manual_;
  SteadyTime at_{};
  std::shared_ptr<ManualClock::Wait> wait_;  // with a manual clock, the wait it will complete
};

}  // namespace qb
