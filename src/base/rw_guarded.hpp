// RwGuarded<T>: data behind a named read-write lock that poisons when a writer leaves by exception.
// Readers share the lock; a table read far more often than written belongs behind one.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/guarded.hpp"

namespace quorvel {

// Hands out one value through guard objects that hold the lock for as long as they live. write()
// and read() first build the guard, which waits for the mutex, and only then test the poison flag.
// A Write destroyed by a new exception sets that flag, and later calls then reach die_poisoned.
template <typename T>
class RwGuarded {
public:
    class Write {
    public:
        // The source loses its owner, so its destructor cannot poison.
        Write(Write&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        ~Write() {
            // Comparing with the count from construction lets a Write opened by cleanup code
            // during unwinding finish normally without poisoning. This runs before lock_ is
            // released, so the next holder sees the flag.
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class RwGuarded;
        explicit Write(RwGuarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        RwGuarded* owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_;
    };

    class Read {
    public:
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class RwGuarded;
        explicit Read(const RwGuarded& owner) : owner_(&owner), lock_(owner.mutex_) {}
        const RwGuarded* owner_;
        std::shared_lock<std::shared_mutex> lock_;
    };

    explicit RwGuarded(std::string_view text, T value = T{}) : text_(text), value_(std::move(value)) {}

    Write write() {
        Write lock(*this);
        if (poisoned_) die_poisoned(text_);
        return lock;
    }
    Read read() const {
        Read lock(*this);
        if (poisoned_) die_poisoned(text_);
        return lock;
    }

private:
    std::string_view text_;
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_ = false;
    T value_;
};

}  // namespace quorvel
