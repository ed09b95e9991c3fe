// A mutex over a value that is poisoned when a thread unwinds while holding it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "kiv/sys/fatal.hpp"

namespace kiv::sys {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Unwinding through a held guard leaves the value in an unknown state.
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the lock; a poisoned lock is a fatal stop of the calling thread.
  Guard lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) {
      lock.unlock();
      fatal_stop("poisoned lock: another thread stopped while holding it");
    }
    return Guard(*this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kiv::sys
