/*
 * Ranks recalled turns by how well they match the search terms and renders the chosen ones as
 * text. rank joins a turn's fields into one lower-case string, counts every term in it, drops
 * turns without a match, then sorts and cuts to the limit; format_matches prints the pointers it
 * is given in their order. Those pointers refer to the caller's vector, which must stay alive and
 * unchanged while they are used.
 */
#include "capabilities/search/turn_ranker.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/search/history_terms.hpp"
#include "capabilities/session/transcript_time.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::search {

namespace {

struct TurnScore {
    const RecallHit* turn;
    std::size_t matched;
    std::size_t occurrences;
    std::size_t length;
};

// Lower-cased by the function tokenize_query uses, because the terms are compared byte by byte.
// The spaces keep the end of one field and the start of the next from forming a match together.
std::string turn_search_text(const RecallHit& turn) {
    std::string text = config::unicode_lower(turn.user + " " + turn.assistant + " " + turn.reasoning);
    for (const session::ToolRecord& call : turn.tools) {
        text += ' ';
        text += config::unicode_lower(call.name);
        text += ' ';
        text += config::unicode_lower(call.args);
        text += ' ';
        text += config::unicode_lower(call.result);
    }
    return text;
}

// Ahead when denser; two densities that do not compare count as equal.
bool denser(const TurnScore& a, const TurnScore& b) {
    // A length of zero counts as one, which avoids dividing by zero. Three occurrences in 100
    // characters (0.03) beat three in 300 (0.01).
    const double da = static_cast<double>(a.occurrences) / static_cast<double>(std::max<std::size_t>(a.length, 1));
    const double db = static_cast<double>(b.occurrences) / static_cast<double>(std::max<std::size_t>(b.length, 1));
    return da > db;
}

}  // namespace

std::vector<const RecallHit*> KeywordTurnRanker::rank(const std::vector<RecallHit>& turns, const RecallQuery& query) const {
    std::vector<TurnScore> kept;
    if (query.limit == 0) return {};
    for (const RecallHit& turn : turns) {
        const std::string text = turn_search_text(turn);
        TurnScore score{&turn, 0, 0, utf8::scalar_count(text)};
        for (const std::string& term : query.terms) {
            const std::size_t n = count_occurrences(text, term);
            if (n > 0) ++score.matched;
            score.occurrences += n;
        }
        if (score.matched > 0) kept.push_back(score);
    }
    // A turn holding two terms once each goes ahead of one holding a single term ten times. Turns
    // equal in every respect keep their input order, since the sort is stable.
    std::stable_sort(kept.begin(), kept.end(), [](const TurnScore& a, const TurnScore& b) {
        if (a.matched != b.matched) return a.matched > b.matched;
        if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
        if (denser(a, b)) return true;
        if (denser(b, a)) return false;
        return a.turn->ts > b.turn->ts;
    });
    std::vector<const RecallHit*> out;
    for (std::size_t i = 0; i < kept.size() && i < query.limit; ++i) out.push_back(kept[i].turn);
    return out;
}

std::string format_matches(const std::vector<const RecallHit*>& hits, std::string_view header,
                           const std::optional<std::string>& session_filter) {
    if (hits.empty()) {
        if (!session_filter) return "No matching turns found in this project's history.";
        return "No turns found for session " + *session_filter + " in this project's history.";
    }
    std::string out = text::replace_all(std::string(header), "{n}", std::to_string(hits.size())) + " (project-local):\n";
    for (const RecallHit* hit : hits) {
        out += "[session ";
        out += utf8::truncate_scalars(hit->session_id, 8);
        out += " · ";
        // The stored `iso` text stands in when no local time can be made from `ts`.
        out += session::local_minutes(hit->ts).value_or(hit->iso);
        if (hit->undone) out += " (undone)";
        out += "] ";
        out += one_line(hit->user, 140);
        out += "\n    ";
        out += one_line(hit->assistant, 240);
        out += '\n';
    }
    return out;
}

}  // namespace quorvel::capabilities::search
