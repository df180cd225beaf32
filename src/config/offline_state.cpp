// The process-wide offline state and note.
#include "config/offline_state.hpp"

#include <atomic>
#include <mutex>

#include "config/config.hpp"
#include "config/env_text.hpp"
#include "config/offline.hpp"

namespace quorvel::config {
namespace {

// Holds the offline state in an atomic and the note under a mutex; offline_mode writes both. Zero
// is OfflineState::unset, which is_offline reports as online until offline_mode has run. Apart
// from a further offline_mode call, only mark_network_unreachable changes the state, and it leaves
// the note alone.
std::atomic<std::uint8_t> g_state{0};
std::mutex g_note_mutex;
std::optional<std::string> g_note;

}  // namespace

void offline_mode(const Config* config, const EnvSnapshot& env) {
    OfflineState state = OfflineState::off;
    switch (decide_offline_mode(config, env)) {
    case OfflineMode::off: state = OfflineState::off; break;
    case OfflineMode::on: state = OfflineState::on; break;
    case OfflineMode::auto_: state = OfflineState::auto_online; break;
    }
    g_state.store(static_cast<std::uint8_t>(state), std::memory_order_release);

    std::optional<std::string> note;
    if (config && config->offline_note) {
        std::string_view trimmed = trim_unicode(*config->offline_note);
        if (!trimmed.empty()) note = std::string(trimmed);
    }
    // The note is built before locking, so the mutex is held just for the move.
    std::lock_guard lock(g_note_mutex);
    g_note = std::move(note);
}

void offline_mode(const Config* config) { offline_mode(config, process_env()); }

OfflineState offline_state() {
    return static_cast<OfflineState>(g_state.load(std::memory_order_acquire));
}

bool is_offline() {
    auto s = offline_state();
    return s == OfflineState::on || s == OfflineState::auto_offline;
}

bool mark_network_unreachable() {
    auto expected = static_cast<std::uint8_t>(OfflineState::auto_online);
    // The exchange succeeds solely from auto_online, so when several requests fail at once one
    // caller gets true and the rest get false; a fixed on or off stays as it is.
    return g_state.compare_exchange_strong(expected, static_cast<std::uint8_t>(OfflineState::auto_offline),
                                           std::memory_order_acq_rel);
}

std::optional<std::string> offline_note() {
    std::lock_guard lock(g_note_mutex);
    return g_note;
}

}  // namespace quorvel::config
