// Polling for a state the code reaches on its own (a connection pooled, a tunnel ended, a log
// line written); never to measure time. Every wait has its limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qb::test {

// Polls cond with a short pause until it holds or limit has passed; whether it came to hold.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qb::test
