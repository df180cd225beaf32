// A world that hands every operation to another one: tests override the few they meddle with.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capabilities/world/world.hpp"

namespace quorvel::testing {

// Implements World by passing each call to the wrapped world, so a test subclass can change single
// operations and keep real behaviour for the rest. Arguments are moved on and the inner task is
// returned as it is, with results and errors untouched. The wrapped world does not know about the
// wrapper: a subclass that overrides read does not change what search or walk sees, since those
// run on the inner world. The wrapped pointer must not be null, because the methods use it without
// a check.
class ForwardingWorld : public capabilities::world::World {
public:
    explicit ForwardingWorld(capabilities::world::WorldPtr inner) : inner_(std::move(inner)) {}

    std::string describe() const override { return inner_->describe(); }
    std::filesystem::path root() const override { return inner_->root(); }
    // This is not a coroutine. It hands back the inner world's own task, so the caller awaits that
    // task directly and the wrapper adds no step of its own.
    async::Task<capabilities::world::WorldResult<std::string>> read(std::filesystem::path p) const override {
        return inner_->read(std::move(p));
    }
    async::Task<capabilities::world::WorldResult<void>> write(std::filesystem::path p, std::string bytes) const override {
        return inner_->write(std::move(p), std::move(bytes));
    }
    async::Task<capabilities::world::WorldResult<void>> create_dir_all(std::filesystem::path p) const override {
        return inner_->create_dir_all(std::move(p));
    }
    async::Task<capabilities::world::WorldResult<std::vector<capabilities::world::DirEntryInfo>>> list_dir(
        std::filesystem::path p) const override {
        return inner_->list_dir(std::move(p));
    }
    async::Task<capabilities::world::WorldResult<capabilities::world::PathStat>> stat(
        std::filesystem::path p) const override {
        return inner_->stat(std::move(p));
    }
    async::Task<capabilities::world::WorldResult<std::filesystem::path>> resolve(std::filesystem::path p) const override {
        return inner_->resolve(std::move(p));
    }
    // The caller's token travels with the call, so reacting to cancellation is left to the inner
    // world, as it is for walk.
    async::Task<capabilities::world::WorldResult<std::vector<std::filesystem::path>>> list_files(
        std::filesystem::path d, capabilities::world::DirSkip s, async::CancelToken c) const override {
        return inner_->list_files(std::move(d), std::move(s), std::move(c));
    }
    async::Task<capabilities::world::WorldResult<capabilities::world::WalkResult>> walk(
        std::filesystem::path b, capabilities::world::DirSkip s, async::CancelToken c,
        capabilities::world::WalkOptions o) const override {
        return inner_->walk(std::move(b), std::move(s), std::move(c), std::move(o));
    }
    async::Task<capabilities::world::WorldResult<capabilities::world::SearchResult>> search(
        std::filesystem::path b, capabilities::world::SearchRequest r) const override {
        return inner_->search(std::move(b), std::move(r));
    }

protected:
    // Lets an override fall back to the wrapped world after doing its own part, for example to
    // fail one path and pass on the others.
    const capabilities::world::WorldPtr& inner() const { return inner_; }

private:
    capabilities::world::WorldPtr inner_;
};

}  // namespace quorvel::testing
