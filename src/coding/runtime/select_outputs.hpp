// The smaller outputs of the runtime's wait: keyed progress records of the event session and
// next-prompt suggestions, each published only while it still belongs to what the runtime shows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/async/channel.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// A progress record of the runtime parts' event session, keyed by its name within an epoch.
struct KeyedProgressRecord {
    std::uint64_t key = 0;
    std::string name;
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
};

// The highest sequence published per (epoch, name); older epochs stay, they are never asked again.
class ProgressSequences {
public:
    // True when the record is of `current_epoch` and newer than any published under its name.
    bool admit(const KeyedProgressRecord& record, std::uint64_t current_epoch);

private:
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> highest_;
};

// A next-prompt suggestion, with the generation and conversation revision it was made for.
struct SuggestionResult {
    std::string text;
    std::vector<std::string> items;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t request = 0;
};

// The channels the runtime reads these from; the senders go to whoever produces them.
struct SelectFeeds {
    async::Sender<KeyedProgressRecord> progress_sender;
    async::Receiver<KeyedProgressRecord> progress;
    async::Sender<SuggestionResult> suggestion_sender;
    async::Receiver<SuggestionResult> suggestions;

    static SelectFeeds make();
};

// The epoch progress records are compared with: the runtime parts' event session, else the
// runtime generation.
std::uint64_t event_session_epoch(const RuntimeState& state);

void take_progress_record(RuntimeState& state, KeyedProgressRecord record);
void take_suggestion(RuntimeState& state, SuggestionResult result);

}  // namespace quorvel::coding::runtime
