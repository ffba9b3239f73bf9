#pragma once

// One bounded wait for conditions that another thread or process brings
// about: polls the predicate until it holds or the limit passes. The limit
// only keeps a broken test from hanging; no expectation depends on how long
// the wait takes.

#include <chrono>
#include <functional>
#include <thread>

namespace fakes {

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace fakes
