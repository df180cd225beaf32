// Guarded<T>: data behind a named mutex that is marked poisoned when a holder leaves by exception.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quorvel {

// Ends the process with the lock's text ("<name> poisoned" style texts are passed whole).
[[noreturn]] void die_poisoned(std::string_view text);

template <typename T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // `text` is what a user of a poisoned lock is told, e.g. "fiber table poisoned".
    explicit Guarded(std::string_view text, T value = T{}) : text_(text), value_(std::move(value)) {}

    // The lock, or an error naming it when an earlier holder left by exception.
    Result<Lock> try_lock() {
        Lock lock(*this);
        if (poisoned_) return Error(std::string(text_));
        return lock;
    }

    // The lock; a poisoned lock ends the process with its text.
    Lock lock() {
        Lock lock(*this);
        if (poisoned_) die_poisoned(text_);
        return lock;
    }

    // The lock even after a holder left by exception, for values that stay whole whatever a
    // holder did (a slot that is only ever replaced entirely). The mark stays set.
    Lock lock_ignoring_poison() { return Lock(*this); }

    bool poisoned() const { return poisoned_; }

private:
    std::string_view text_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_ = false;
    T value_;
};

}  // namespace quorvel
