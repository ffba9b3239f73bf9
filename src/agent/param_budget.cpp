/*
 * Keeps a byte count shared by every slave thread: Acquire waits on freed_ until the request fits
 * beside inUse_, adds it and hands back a Lease, and the Lease gives those bytes back through Give
 * when it is released, destroyed or overwritten. A move carries the budget pointer along, so each
 * share is given back once.
 */
#include "agent/param_budget.h"

#include <algorithm>
#include <utility>

namespace agent {

ParamBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ParamBudget::Lease& ParamBudget::Lease::operator=(Lease&& other) noexcept {
  // Gives back this lease's own share before taking over the other's.
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ParamBudget::Lease::Release() {
  if (budget_ != nullptr) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

common::StatusOr<ParamBudget::Lease> ParamBudget::Acquire(std::size_t bytes, std::stop_token stop) {
  if (bytes == 0) return Lease();
  std::unique_lock lock(mutex_);
  // The request is capped at the capacity, so with a capacity of 100 a request for 300 waits until
  // inUse_ is 0.
  auto fits = [&] { return inUse_ + std::min(bytes, capacity_) <= capacity_; };
  if (!fits()) {
    // Counted only when it really waits, so that a give-back wakes nobody
    // when nobody waits.
    ++waiting_;
    const bool gotRoom = freed_.wait(lock, stop, fits);
    --waiting_;
    if (!gotRoom) return common::Status::Error("stopped while waiting for the parameter budget");
  }
  // The lease records the capped amount, so Give later subtracts exactly what was added here.
  bytes = std::min(bytes, capacity_);
  inUse_ += bytes;
  return Lease(this, bytes);
}

void ParamBudget::Give(std::size_t bytes) {
  bool wake = false;
  {
    std::scoped_lock lock(mutex_);
    // Clamped so the count never goes below zero.
    inUse_ -= std::min(bytes, inUse_);
    wake = waiting_ > 0;
  }
  if (wake) freed_.notify_all();
}

std::size_t ParamBudget::capacity() const {
  std::scoped_lock lock(mutex_);
  return capacity_;
}

void ParamBudget::SetCapacity(std::size_t capacity) {
  {
    std::scoped_lock lock(mutex_);
    capacity_ = capacity;
  }
  freed_.notify_all();
}

std::size_t ParamBudget::inUse() const {
  std::scoped_lock lock(mutex_);
  return inUse_;
}

std::size_t ParamBudget::waiting() const {
  std::scoped_lock lock(mutex_);
  return waiting_;
}

}  // namespace agent
