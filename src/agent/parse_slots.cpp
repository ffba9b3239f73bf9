/*
 * Lends out a fixed number of parse spaces: free_ holds one entry per slot, and Take pops one,
 * waiting on freed_ while none is left. The space itself is made only when a null entry is taken.
 * The Loan hands it back through Give on release, destruction or move-assignment, and Give drops a
 * space that grew beyond keepBytes_ but still returns the slot.
 */
#include "agent/parse_slots.h"

#include <utility>

namespace agent {

ParseSlots::Loan::Loan(Loan&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), space_(std::move(other.space_)) {}

ParseSlots::Loan& ParseSlots::Loan::operator=(Loan&& other) noexcept {
  if (this != &other) {
    Release();
    slots_ = std::exchange(other.slots_, nullptr);
    space_ = std::move(other.space_);
  }
  return *this;
}

void ParseSlots::Loan::Release() {
  if (slots_ != nullptr) slots_->Give(std::move(space_));
  slots_ = nullptr;
  space_.reset();
}

ParseSlots::ParseSlots(std::size_t slots, std::size_t keepBytes, std::size_t maxParamLength)
    : keepBytes_(keepBytes), maxParamLength_(maxParamLength) {
  // With zero slots every Take would wait forever, so there is always at least one.
  free_.resize(slots == 0 ? 1 : slots);
}

common::StatusOr<ParseSlots::Loan> ParseSlots::Take(std::stop_token stop) {
  std::unique_ptr<ParseSpace> space;
  {
    std::unique_lock lock(mutex_);
    if (free_.empty()) {
      ++waiting_;
      const bool gotOne = freed_.wait(lock, stop, [&] { return !free_.empty(); });
      --waiting_;
      if (!gotOne) return common::Status::Error("stopped while waiting for a parse slot");
    }
    space = std::move(free_.back());
    free_.pop_back();
  }
  // Made outside the lock: the parser's first allocation is not small.
  if (!space) space = std::make_unique<ParseSpace>(maxParamLength_);
  return Loan(this, std::move(space));
}

void ParseSlots::Give(std::unique_ptr<ParseSpace> space) {
  if (space) {
    // What a longer parameter grew is given back to the system here, outside
    // the lock; the slot then starts again small.
    if (space->repaired.capacity() > keepBytes_ || space->parser.capacity() > keepBytes_) {
      space.reset();
    } else {
      // Emptied but keeps its capacity, so the next parse reuses the memory.
      space->repaired.clear();
    }
  }
  bool wake = false;
  {
    std::scoped_lock lock(mutex_);
    // A null entry still counts as a free slot; the next taker builds a fresh space.
    free_.push_back(std::move(space));
    wake = waiting_ > 0;
  }
  // One slot was freed, so only one waiter can take it.
  if (wake) freed_.notify_one();
}

std::size_t ParseSlots::available() const {
  std::scoped_lock lock(mutex_);
  return free_.size();
}

std::size_t ParseSlots::waiting() const {
  std::scoped_lock lock(mutex_);
  return waiting_;
}

}  // namespace agent
