// Ranking recalled turns against search terms, and rendering the best of them as recall's answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/session/turn_record.hpp"

namespace quorvel::capabilities::search {

// One recalled turn: the transcript's record of it.
using RecallHit = session::TurnRecord;

struct RecallQuery {
    std::vector<std::string> terms;  // as tokenize_query produces them
    std::size_t limit = 0;
};

class TurnRanker {
public:
    virtual ~TurnRanker() = default;
    // Pointers into `turns`, best first, at most `limit` of them.
    virtual std::vector<const RecallHit*> rank(const std::vector<RecallHit>& turns, const RecallQuery& query) const = 0;
};

// Scores by terms matched, then occurrences, then density, then recency; stateless.
class KeywordTurnRanker final : public TurnRanker {
public:
    std::vector<const RecallHit*> rank(const std::vector<RecallHit>& turns, const RecallQuery& query) const override;
};

// The answer text: a header ("{n}" replaced by the number of hits) and one entry per hit, or the
// sentence for no hits (naming `session_filter` when there is one).
std::string format_matches(const std::vector<const RecallHit*>& hits, std::string_view header,
                           const std::optional<std::string>& session_filter);

}  // namespace quorvel::capabilities::search
