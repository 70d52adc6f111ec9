/*
 * Keeps a time that moves only by hand, and a list of pending timer waits under one mutex.
 * advance() moves the time and takes the due waits out of the list. enlist() adds a wait, or fires
 * it at once when it is already due. fire() posts a cancel of the wait's timer to that timer's
 * executor, and ClockTimer reports that cancel as an expiry. withdraw() removes a wait and stops
 * an already posted fire from acting.
 */
#include "core/clock.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace qb {

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  std::vector<std::shared_ptr<Wait>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // stable_partition moves the due waits (at <= now_) to the front, keeping their order; they
    // leave the list under the lock and are fired after it is released.
    auto later = std::stable_partition(waits_.begin(), waits_.end(), [&](const auto& w) { return w->at <= now_; });
    due.assign(waits_.begin(), later);
    waits_.erase(waits_.begin(), later);
  }
  // The earliest expiry is posted first; the sort is stable, so waits with equal expiries keep the
  // order they were enlisted in.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->at < b->at; });
  for (auto& w : due) fire(std::move(w));
}

std::optional<SteadyTime> ManualClock::next_expiry() const {
  std::lock_guard lock(mu_);
  if (waits_.empty()) return std::nullopt;
  return (*std::min_element(waits_.begin(), waits_.end(), [](const auto& a, const auto& b) { return a->at < b->at; }))
      ->at;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(mu_);
  return waits_.size();
}

std::shared_ptr<ManualClock::Wait> ManualClock::enlist(SteadyTime at, boost::asio::steady_timer& timer) {
  auto w = std::make_shared<Wait>(at, timer.get_executor(), &timer);
  {
    std::lock_guard lock(mu_);
    // A wait at or before the present is never queued: it is fired straight away.
    if (at > now_) {
      waits_.push_back(w);
      return w;
    }
  }
  fire(w);
  return w;
}

void ManualClock::withdraw(const std::shared_ptr<Wait>& w) {
  w->live = false;
  std::lock_guard lock(mu_);
  std::erase(waits_, w);
}

void ManualClock::fire(std::shared_ptr<Wait> w) {
  auto ex = w->ex;
  boost::asio::post(ex, [w = std::move(w)] {
    // Set false by withdraw(), so a fire posted before the withdrawal neither marks the wait nor
    // cancels its timer.
    if (!w->live) return;
    w->fired = true;
    w->timer->cancel();
  });
}

}  // namespace qb
