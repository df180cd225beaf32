// Scheduled-task JSON: the document's events collected as tokens, read by descent with exact
// messages, and the pretty writer.
#include "schedule/task_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/debug_quote.hpp"
#include "base/json_events.hpp"

namespace quorvel::schedule {
namespace task_json_detail {

using nlohmann::ordered_json;

// Marks a token or fault without a place in a text; placed() then leaves the line and column out
// of the message.
constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

// One event of the document in a flat list. Only the payload field that fits `kind` is meaningful.
// Since the list is flat, an index into it serves as a bookmark from which a value can be read
// later.
struct Token {
    enum Kind : std::uint8_t { null_, boolean, int_, uint_, float_, string, key, object, end_object, array, end_array, end };
    Kind kind = end;
    bool flag = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string text;
    std::size_t at = kNoPosition;
};

// Turns the event stream into tokens without judging them. Tokens gathered before a syntax failure
// stay in the list, so the reader can still report a value fault that comes earlier in the text.
class TokenSink final : public json::EventSink {
public:
    // `text`: the document, for positions; empty for replayed values.
    explicit TokenSink(bool positions, std::string_view text = {}) : positions_(positions), text_(text) {}
    std::vector<Token> tokens;

    bool on_null() override { return push(Token::null_), true; }
    // The assignment binds tighter than the comma: the payload is stored first, then true becomes
    // the handler's result.
    bool on_bool(bool v) override { return push(Token::boolean).flag = v, true; }
    bool on_int(std::int64_t v) override { return number(Token::int_).i = v, true; }
    bool on_uint(std::uint64_t v) override { return number(Token::uint_).u = v, true; }
    bool on_float(double v, std::string_view) override { return number(Token::float_).f = v, true; }
    bool on_string(std::string& v) override { return push(Token::string).text = std::move(v), true; }
    bool on_key(std::string& k) override { return push(Token::key).text = std::move(k), true; }
    bool on_begin_object() override { return push(Token::object), true; }
    bool on_end_object() override { return push(Token::end_object), true; }
    bool on_begin_array() override { return push(Token::array), true; }
    bool on_end_array() override { return push(Token::end_array), true; }

private:
    // The returned reference is good only until the next push, which may move the vector's
    // storage.
    Token& push(Token::Kind kind) {
        Token& t = tokens.emplace_back();
        t.kind = kind;
        if (positions_) t.at = offset;
        return t;
    }
    // A number is known only once the byte after it was read: the place is its last digit.
    Token& number(Token::Kind kind) {
        Token& t = push(kind);
        // In `[12,` the offset after the comma is 4 and byte 3 is not part of a number, so the
        // place becomes 3, just after the `2`. A number ending the text has no such byte and keeps
        // its offset. The bounds checks guard the index `t.at - 1`.
        if (positions_ && t.at > 0 && t.at <= text_.size() &&
            std::string_view("0123456789.eE+-").find(text_[t.at - 1]) == std::string_view::npos) {
            --t.at;
        }
        return t;
    }
    bool positions_;
    std::string_view text_;
};

// Thrown by the Reader at the first value that does not fit and caught in read_tokens, which turns
// the offset into a line and column.
struct Fault {
    std::string message;
    std::size_t at;
};

std::string float_text(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    // The shortest form that reads back to the same double takes at most 24 characters, so the
    // buffer cannot overflow.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // to_chars writes 3.0 as `3`, which would read like an integer, so it becomes `3.0`. Forms
    // such as `0.5` or `1e+300` already show they are floating point.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string unexpected(const Token& t) {
    switch (t.kind) {
    case Token::null_: return "null";
    case Token::boolean: return std::string("boolean `") + (t.flag ? "true" : "false") + "`";
    case Token::int_: return "integer `" + std::to_string(t.i) + "`";
    case Token::uint_: return "integer `" + std::to_string(t.u) + "`";
    case Token::float_: return "floating point `" + float_text(t.f) + "`";
    case Token::string: return "string " + debug_quoted(t.text);
    case Token::array: return "sequence";
    case Token::object: return "map";
    default: return "end of input";
    }
}

// For a value of the wrong kind: a title of 5 gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const Token& t, std::string_view expected) {
    return "invalid type: " + unexpected(t) + ", expected " + std::string(expected);
}
// For the right kind out of range: a weekday of 300 gives "invalid value: integer `300`, expected
// u8".
std::string invalid_value(const Token& t, std::string_view expected) {
    return "invalid value: " + unexpected(t) + ", expected " + std::string(expected);
}
std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Must keep the order of the alternatives in Schedule: writing looks names up by the variant's
// index, and reading uses the position found here to choose the alternative.
constexpr std::array<std::string_view, 6> kKinds{"manual", "daily", "weekly", "hourly", "interval", "cron"};
constexpr std::string_view kKindList = "one of `manual`, `daily`, `weekly`, `hourly`, `interval`, `cron`";
constexpr std::string_view kFollowUpFields = "one of `source_session`, `source_turn`, `model`, `context`";
// Positions here are the case numbers in member() and the element positions of the array form. The
// first five are the required ones, so a new or moved field also affects the limits in
// task_object() and task_array().
constexpr std::array<std::string_view, 12> kTaskFields{"id",        "title",           "prompt", "cwd",
                                                       "schedule",  "follow_up",       "permission_mode",
                                                       "notify",    "enabled",         "created_at",
                                                       "last_run_at", "last_status"};

// Reads a task by recursive descent with one cursor over the token list. Each value reader
// consumes exactly one value and throws at the first fault, after which the reader is not used
// again. References to tokens stay valid while the cursor moves, because the list itself does not
// change.
class Reader {
public:
    Reader(const std::vector<Token>& tokens, bool file_form, bool kind_index)
        : t_(tokens), file_form_(file_form), kind_index_(kind_index) {}

    // A task may be an object with named members or an array with the same members by position.
    ScheduleTask task() {
        const Token& first = next();
        if (first.kind == Token::object) return task_object(first);
        if (first.kind == Token::array) return task_array();
        throw Fault{invalid_type(first, "struct ScheduleTask"), first.at};
    }

    bool at_end() const { return i_ >= t_.size(); }

private:
    // Running out of tokens means the text itself was faulty there: the caller reports that.
    struct OutOfTokens {};

    const Token& next() {
        // A syntax failure cuts the token list short, so this may be thrown in the middle of any
        // value.
        if (i_ >= t_.size()) throw OutOfTokens{};
        return t_[i_++];
    }
    const Token& peek() const {
        if (i_ >= t_.size()) throw OutOfTokens{};
        return t_[i_];
    }

    // A whole value, well-formed by construction; returns the index of its first token.
    std::size_t skip() {
        std::size_t start = i_;
        int depth = 0;
        // The test comes last so that a scalar, which leaves the depth at 0, still consumes its
        // one token. `[1,[2]]` runs through depths 1, 1, 2, 2, 1, 0 and takes six tokens.
        do {
            const Token& t = next();
            if (t.kind == Token::object || t.kind == Token::array) ++depth;
            else if (t.kind == Token::end_object || t.kind == Token::end_array) --depth;
        } while (depth > 0);
        return start;
    }

    // Typed values. `at` overrides the position (values read back from a held body).
    std::string string_value(std::size_t at = kNoPosition) {
        const Token& t = next();
        if (t.kind != Token::string) {
            skip_rest(t);
            throw Fault{invalid_type(t, "a string"), pick(at, t)};
        }
        return t.text;
    }
    bool bool_value() {
        const Token& t = next();
        if (t.kind != Token::boolean) {
            skip_rest(t);
            throw Fault{invalid_type(t, "a boolean"), t.at};
        }
        return t.flag;
    }
    // Takes both integer token kinds, since a non-negative number may arrive as either. `name` is
    // the type name shown in the message, and `max` lets callers narrow the result without loss.
    std::uint64_t unsigned_value(std::uint64_t max, std::string_view name, std::size_t at = kNoPosition) {
        const Token& t = next();
        if (t.kind == Token::uint_) {
            if (t.u > max) throw Fault{invalid_value(t, name), pick(at, t)};
            return t.u;
        }
        if (t.kind == Token::int_) {
            // The sign is tested before the cast below, which would turn -1 into a huge positive
            // number. A negative number is reported as an invalid value, not as an invalid type.
            if (t.i < 0) throw Fault{invalid_value(t, name), pick(at, t)};
            if (static_cast<std::uint64_t>(t.i) > max) throw Fault{invalid_value(t, name), pick(at, t)};
            return static_cast<std::uint64_t>(t.i);
        }
        skip_rest(t);
        throw Fault{invalid_type(t, name), pick(at, t)};
    }
    std::int64_t signed_value() {
        const Token& t = next();
        if (t.kind == Token::int_) return t.i;
        if (t.kind == Token::uint_) {
            // The largest accepted value is 9223372036854775807; one more would not fit the signed
            // result and is refused.
            if (t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw Fault{invalid_value(t, "i64"), t.at};
            return static_cast<std::int64_t>(t.u);
        }
        skip_rest(t);
        throw Fault{invalid_type(t, "i64"), t.at};
    }
    // Consumes the token only when it is null; otherwise the cursor stays put and the caller reads
    // the value normally. This is how optional members accept null.
    bool take_null() {
        if (peek().kind != Token::null_) return false;
        ++i_;
        return true;
    }
    // After a container token was taken as a wrong type, nothing more is read from it.
    void skip_rest(const Token&) {}
    // An explicit position wins over the token's own, so values read late can be blamed on the
    // bracket or brace that closed their container.
    static std::size_t pick(std::size_t at, const Token& t) { return at != kNoPosition ? at : t.at; }

    // Reads one value into the field with this index, for both the object and the array form.
    void member(ScheduleTask& task, std::size_t index) {
        switch (index) {
        case 0: task.id = string_value(); break;
        case 1: task.title = string_value(); break;
        case 2: task.prompt = string_value(); break;
        case 3: task.cwd = string_value(); break;
        case 4: task.schedule = schedule(); break;
        case 5: task.follow_up = take_null() ? std::nullopt : std::optional<FollowUpTask>(follow_up()); break;
        case 6: task.permission_mode = string_value(); break;
        case 7: task.notify = string_value(); break;
        case 8: task.enabled = bool_value(); break;
        case 9: task.created_at = signed_value(); break;
        case 10: task.last_run_at = take_null() ? std::nullopt : std::optional<std::int64_t>(signed_value()); break;
        case 11: task.last_status = take_null() ? std::nullopt : std::optional<std::string>(string_value()); break;
        default: break;
        }
    }

    ScheduleTask task_object(const Token&) {
        // Members that never appear keep the struct's defaults, for example `plan` for the
        // permission mode.
        ScheduleTask task;
        std::array<bool, 12> seen{};
        for (;;) {
            const Token& t = next();
            if (t.kind == Token::end_object) {
                // Checked at the closing brace in table order, not text order: an object lacking
                // both `cwd` and `id` is reported as missing `id`.
                for (std::size_t f = 0; f < 5; ++f) {
                    if (!seen[f]) throw Fault{missing(kTaskFields[f]), t.at};
                }
                return task;
            }
            std::size_t index = 0;
            while (index < kTaskFields.size() && kTaskFields[index] != t.text) ++index;
            // An unknown member is passed over with its whole value, however deeply nested, and
            // may even repeat. follow_up() refuses unknown members instead.
            if (index == kTaskFields.size()) {
                skip();
                continue;
            }
            // Tested before the value is read, so a repeated key is reported as such even if its
            // second value is also of the wrong type.
            if (seen[index]) throw Fault{duplicate(t.text), t.at};
            seen[index] = true;
            member(task, index);
        }
    }

    // Values by position; `what` names the record in the too-short message.
    template <typename F>
    void positional(std::size_t min, std::size_t max, std::string_view what, F&& read_at) {
        // Counts the elements read so far, which is also the index of the next field.
        std::size_t n = 0;
        for (;;) {
            // Only peeks, because read_at must find the first token of the value still unread.
            const Token& t = peek();
            if (t.kind == Token::end_array) {
                ++i_;
                if (n < min) throw Fault{invalid_length(n, what), t.at};
                return;
            }
            if (n == max) {
                // File text fails at the first surplus element. Other sources count to the end
                // first: 14 elements where 12 fit give "invalid length 14, expected fewer elements
                // in array".
                if (file_form_) throw Fault{"trailing characters", t.at};
                std::size_t total = n;
                while (peek().kind != Token::end_array) {
                    skip();
                    ++total;
                }
                const Token& close = next();
                throw Fault{invalid_length(total, "fewer elements in array"), close.at};
            }
            read_at(n++);
        }
    }

    ScheduleTask task_array() {
        ScheduleTask task;
        // Five elements are enough, as the first five fields are the required ones; a shorter
        // array is reported with its actual length.
        positional(5, 12, "struct ScheduleTask with 12 elements", [&](std::size_t n) { member(task, n); });
        return task;
    }

    FollowUpTask follow_up() {
        const Token& open = next();
        FollowUpTask f;
        if (open.kind == Token::array) {
            // The first three fields are required and the trailing context may be left out.
            positional(3, 4, "struct FollowUpTask with 4 elements", [&](std::size_t n) { follow_up_member(f, n); });
            return f;
        }
        if (open.kind != Token::object) throw Fault{invalid_type(open, "struct FollowUpTask"), open.at};
        // The order matches the case numbers in follow_up_member(); the first three names are
        // those checked at the closing brace.
        static constexpr std::array<std::string_view, 4> names{"source_session", "source_turn", "model", "context"};
        std::array<bool, 4> seen{};
        for (;;) {
            const Token& t = next();
            if (t.kind == Token::end_object) {
                for (std::size_t k = 0; k < 3; ++k) {
                    if (!seen[k]) throw Fault{missing(names[k]), t.at};
                }
                return f;
            }
            std::size_t index = 0;
            while (index < names.size() && names[index] != t.text) ++index;
            if (index == names.size()) {
                // A misspelt member such as `modle` is an error here and the message lists the
                // accepted names.
                throw Fault{"unknown field `" + t.text + "`, expected " + std::string(kFollowUpFields), t.at};
            }
            if (seen[index]) throw Fault{duplicate(t.text), t.at};
            seen[index] = true;
            follow_up_member(f, index);
        }
    }

    void follow_up_member(FollowUpTask& f, std::size_t index) {
        switch (index) {
        case 0: f.source_session = string_value(); break;
        // The bound is the type's own maximum, so of the integers only negative ones are refused.
        case 1: f.source_turn = unsigned_value(std::numeric_limits<std::uint64_t>::max(), "u64"); break;
        case 2: f.model = string_value(); break;
        case 3: f.context = take_null() ? std::nullopt : std::optional<std::string>(string_value()); break;
        default: break;
        }
    }

    // The "kind" value: a variant name, or (documents parsed whole first) its index.
    std::size_t kind_of(const Token& t) {
        if (t.kind == Token::string) {
            for (std::size_t k = 0; k < kKinds.size(); ++k) {
                // The match is exact, so `Daily` with a capital is an unknown variant.
                if (kKinds[k] == t.text) return k;
            }
            throw Fault{"unknown variant `" + t.text + "`, expected " + std::string(kKindList), t.at};
        }
        // With indexes allowed, 4 selects `interval` and 6 is out of range. When they are not
        // allowed, a number falls through to the invalid type fault at the end.
        if (kind_index_ && t.kind == Token::uint_) {
            if (t.u < kKinds.size()) return static_cast<std::size_t>(t.u);
            throw Fault{invalid_value(t, "variant index 0 <= i < 6"), t.at};
        }
        // A negative number is left to that same last fault: -1 is an invalid type, not an invalid
        // index.
        if (kind_index_ && t.kind == Token::int_ && t.i >= 0) {
            if (t.i < static_cast<std::int64_t>(kKinds.size())) return static_cast<std::size_t>(t.i);
            throw Fault{invalid_value(t, "variant index 0 <= i < 6"), t.at};
        }
        if (t.kind == Token::object || t.kind == Token::array) {
            // Steps back onto the opening token so that skip() consumes the whole container. If
            // the text breaks off inside it, skip() runs out of tokens and the syntax failure is
            // reported instead of the type fault.
            --i_;
            skip();
        }
        throw Fault{invalid_type(t, "variant identifier"), t.at};
    }

    struct BodyMember {
        std::string key;
        std::size_t first;  // token index of the value
    };

    // `kind` may come after the members that depend on it, as in {"time":"09:00","kind":"daily"}.
    // So the other members are kept by token index and given a type only once the closing brace is
    // reached.
    Schedule schedule() {
        const Token& open = next();
        if (open.kind == Token::array) return schedule_array(open);
        if (open.kind != Token::object) throw Fault{invalid_type(open, "internally tagged enum Schedule"), open.at};
        std::optional<std::size_t> kind;
        std::vector<BodyMember> body;
        for (;;) {
            const Token& t = next();
            if (t.kind == Token::end_object) {
                if (!kind) throw Fault{missing("kind"), t.at};
                return schedule_body(*kind, body, t.at);
            }
            if (t.text == "kind") {
                if (kind) throw Fault{duplicate("kind"), t.at};
                kind = kind_of(next());
                continue;
            }
            // Every other key is kept, known or not; schedule_body() looks up just the names its
            // variant needs and ignores the rest.
            body.push_back({t.text, skip()});
        }
    }

    // A variant's members read back from the held body; faults are placed at the closing brace.
    Schedule schedule_body(std::size_t kind, const std::vector<BodyMember>& body, std::size_t at) {
        // Manual and hourly have no members, so whatever else the object holds is ignored,
        // repeated keys included.
        if (kind == 0) return Manual{};
        if (kind == 3) return Hourly{};
        // The cursor is already past the closing brace here. Reading held values moves it back, so
        // it must be restored before returning or the task's next member would be read from inside
        // the schedule.
        std::size_t resume = i_;
        auto find = [&](std::string_view name) -> std::optional<std::size_t> {
            std::optional<std::size_t> found;
            for (const BodyMember& m : body) {
                if (m.key != name) continue;
                // Repeats are noticed only for names the variant asks for: two `expr` members in a
                // daily schedule pass, two `time` members do not.
                if (found) throw Fault{duplicate(name), at};
                found = m.first;
            }
            return found;
        };
        auto read = [&](std::size_t first, auto&& reader) {
            i_ = first;
            auto v = reader();
            return v;
        };
        Schedule out;
        if (kind == 1) {
            auto time = find("time");
            if (!time) throw Fault{missing("time"), at};
            out = Daily{read(*time, [&] { return string_value(at); })};
        } else if (kind == 2) {
            // Both members are located before either is read, so a repeated `time` is reported
            // ahead of a bad weekday. Values that are present are then read before absent ones are
            // reported: a weekday of "x" without a time gives the type fault, not the missing
            // field.
            auto weekday = find("weekday");
            auto time = find("time");
            Weekly w;
            // The limit 255 makes the cast lossless. It is the range of the type, not of the week:
            // 9 reads as 9.
            if (weekday) w.weekday = static_cast<std::uint8_t>(read(*weekday, [&] { return unsigned_value(255, "u8", at); }));
            if (time) w.time = read(*time, [&] { return string_value(at); });
            if (!weekday) throw Fault{missing("weekday"), at};
            if (!time) throw Fault{missing("time"), at};
            out = w;
        } else if (kind == 4) {
            auto every = find("every_minutes");
            if (!every) throw Fault{missing("every_minutes"), at};
            out = Interval{static_cast<std::uint32_t>(
                read(*every, [&] { return unsigned_value(std::numeric_limits<std::uint32_t>::max(), "u32", at); }))};
        } else {
            auto expr = find("expr");
            if (!expr) throw Fault{missing("expr"), at};
            out = Cron{read(*expr, [&] { return string_value(at); })};
        }
        i_ = resume;
        return out;
    }

    // The array form puts the kind first and the variant's values after it, as in ["weekly", 1,
    // "09:00"].
    Schedule schedule_array(const Token&) {
        if (peek().kind == Token::end_array) throw Fault{missing("kind"), next().at};
        std::size_t kind = kind_of(next());
        // Collects where each value starts before reading any, so that the count and the closing
        // bracket's position are known when a fault has to be described.
        std::vector<std::size_t> values;
        while (peek().kind != Token::end_array) values.push_back(skip());
        std::size_t at = next().at;
        // How many values each kind takes, by kind index. The names below are blank for the kinds
        // that take none, since such an array cannot be too short.
        static constexpr std::array<std::size_t, 6> counts{0, 1, 2, 0, 1, 1};
        static constexpr std::array<std::string_view, 6> names{
            "", "struct variant Schedule::Daily with 1 element", "struct variant Schedule::Weekly with 2 elements", "",
            "struct variant Schedule::Interval with 1 element", "struct variant Schedule::Cron with 1 element"};
        std::size_t resume = i_;
        std::size_t want = counts[kind];
        Schedule out;
        auto check_length = [&](std::size_t read_so_far) {
            // Runs after the expected values were read, so their faults come first: ["daily", 5,
            // "x"] complains about the 5. With "09:00" in its place the message is "invalid length
            // 2, expected 1 element in sequence".
            if (values.size() > want) {
                throw Fault{invalid_length(values.size(), want == 1 ? std::string("1 element in sequence")
                                                                    : std::to_string(want) + " elements in sequence"),
                            at};
            }
            (void)read_so_far;
        };
        // Does not return, and the cases below rely on that: the element access after it is never
        // reached with too few values.
        auto too_short = [&](std::size_t n) { throw Fault{invalid_length(n, names[kind]), at}; };
        switch (kind) {
        case 0: check_length(0); out = Manual{}; break;
        case 3: check_length(0); out = Hourly{}; break;
        case 1:
            if (values.empty()) too_short(0);
            i_ = values[0];
            out = Daily{string_value(at)};
            check_length(1);
            break;
        case 2: {
            Weekly w;
            if (values.empty()) too_short(0);
            i_ = values[0];
            w.weekday = static_cast<std::uint8_t>(unsigned_value(255, "u8", at));
            // The weekday is read before the missing time is noticed, so a bad weekday is reported
            // first. The length named here is 1, the number of values found.
            if (values.size() < 2) too_short(1);
            i_ = values[1];
            w.time = string_value(at);
            check_length(2);
            out = w;
            break;
        }
        case 4:
            if (values.empty()) too_short(0);
            i_ = values[0];
            out = Interval{static_cast<std::uint32_t>(unsigned_value(std::numeric_limits<std::uint32_t>::max(), "u32", at))};
            check_length(1);
            break;
        // Cron: kind_of() returns nothing above 5, and the cases above cover 0 to 4.
        default:
            if (values.empty()) too_short(0);
            i_ = values[0];
            out = Cron{string_value(at)};
            check_length(1);
            break;
        }
        // Moves the cursor back past the closing bracket, as reading the values had left it inside
        // the array.
        i_ = resume;
        return out;
    }

    // Held by reference, so the token list must outlive the reader.
    const std::vector<Token>& t_;
    // Index of the next unread token. Mostly it moves forward, but the schedule readers set it
    // back to held values and then restore it.
    std::size_t i_ = 0;
    // Changes only how surplus array elements are reported in positional().
    bool file_form_;
    // Whether a schedule's kind may be given as a number as well as by name.
    bool kind_index_;

    // Needs access because it catches the private OutOfTokens.
    friend Result<ScheduleTask> read_tokens(const std::vector<Token>&, const std::optional<json::ParseFailure>&,
                                            std::string_view, TaskSource);
};

std::string placed(std::string message, std::string_view text, std::size_t at) {
    if (at == kNoPosition) return message;
    json::ParseFailure where = json::locate_offset(text, at);
    return message + " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
}

// Decides which of two possible faults the caller sees. The tokens end where the syntax failed, so
// a value fault found among them comes earlier in the text and is reported first; the syntax
// failure is used when the reader gets through or runs out.
Result<ScheduleTask> read_tokens(const std::vector<Token>& tokens, const std::optional<json::ParseFailure>& failure,
                                 std::string_view text, TaskSource source) {
    Reader reader(tokens, source == TaskSource::file_text, source == TaskSource::parsed_document);
    // Dereferences `failure`, so it may be called only after checking that there is one.
    auto grammar_fault = [&]() -> Error {
        return Error(ErrorKind::invalid_data, failure->reason + " at line " + std::to_string(failure->line) +
                                                  " column " + std::to_string(failure->column));
    };
    try {
        ScheduleTask task = reader.task();
        // A complete task is still refused when the text after it is malformed.
        if (failure) return grammar_fault();
        return task;
    } catch (const Fault& fault) {
        return Error(ErrorKind::invalid_data, placed(fault.message, text, fault.at));
    } catch (const Reader::OutOfTokens&) {
        if (failure) return grammar_fault();
        return Error(ErrorKind::invalid_data, "EOF while parsing a value");
    }
}

ordered_json schedule_json(const Schedule& schedule) {
    ordered_json out = ordered_json::object();
    // Written first; the ordered object keeps insertion order, so the variant's own members follow
    // it.
    out["kind"] = std::string(kKinds[schedule.index()]);
    if (auto* d = std::get_if<Daily>(&schedule)) out["time"] = d->time;
    if (auto* w = std::get_if<Weekly>(&schedule)) {
        // The library stores this 8-bit integer as a number, not as a character.
        out["weekday"] = w->weekday;
        out["time"] = w->time;
    }
    if (auto* n = std::get_if<Interval>(&schedule)) out["every_minutes"] = n->every_minutes;
    if (auto* c = std::get_if<Cron>(&schedule)) out["expr"] = c->expr;
    return out;
}

}  // namespace task_json_detail

using task_json_detail::ordered_json;

Result<ScheduleTask> read_task_json(std::string_view text) {
    task_json_detail::TokenSink sink(/*positions=*/true, text);
    // A failure is not returned at once but handed on with the tokens, so that an earlier value
    // fault can take precedence.
    auto failure = json::read_events(text, sink);
    return task_json_detail::read_tokens(sink.tokens, failure, text, TaskSource::file_text);
}

Result<ScheduleTask> read_task_value(const ordered_json& value, TaskSource source) {
    task_json_detail::TokenSink sink(/*positions=*/false);
    // A replayed value has no text behind it, so neither this message nor later faults carry a
    // line and column.
    if (auto stopped = json::replay_events(value, sink)) return Error(ErrorKind::invalid_data, std::move(*stopped));
    // The file form's handling of surplus elements suits text being read, not a value already in
    // memory, so such elements are counted here instead. A parsed_document source passes unchanged
    // and keeps its numeric kinds.
    if (source == TaskSource::file_text) source = TaskSource::held_value;
    return task_json_detail::read_tokens(sink.tokens, std::nullopt, {}, source);
}

ordered_json task_to_json(const ScheduleTask& task) {
    // Members appear in the output in the order they are added below.
    ordered_json out = ordered_json::object();
    out["id"] = task.id;
    out["title"] = task.title;
    out["prompt"] = task.prompt;
    out["cwd"] = task.cwd;
    out["schedule"] = task_json_detail::schedule_json(task.schedule);
    // An absent follow-up is left out entirely, and so is its absent context, while the last run's
    // time and status are written as null. The reader treats a missing member and a null one alike
    // for all four, so each reads back as empty.
    if (task.follow_up) {
        ordered_json f = ordered_json::object();
        f["source_session"] = task.follow_up->source_session;
        f["source_turn"] = task.follow_up->source_turn;
        f["model"] = task.follow_up->model;
        if (task.follow_up->context) f["context"] = *task.follow_up->context;
        out["follow_up"] = std::move(f);
    }
    out["permission_mode"] = task.permission_mode;
    out["notify"] = task.notify;
    out["enabled"] = task.enabled;
    out["created_at"] = task.created_at;
    out["last_run_at"] = task.last_run_at ? ordered_json(*task.last_run_at) : ordered_json(nullptr);
    out["last_status"] = task.last_status ? ordered_json(*task.last_status) : ordered_json(nullptr);
    return out;
}

std::string write_task_json(const ScheduleTask& task) {
    // Indents by two spaces and leaves non-ASCII text as UTF-8. Invalid UTF-8 is replaced with
    // U+FFFD, where the library's default would throw.
    return task_to_json(task).dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

// This and the two functions below give the wording of invalid_type() for callers that have a
// plain value and no token.
std::string schedule_type_error_null(std::string_view expected) {
    return "invalid type: null, expected " + std::string(expected);
}
std::string schedule_type_error_bool(bool value, std::string_view expected) {
    return std::string("invalid type: boolean `") + (value ? "true" : "false") + "`, expected " + std::string(expected);
}
std::string schedule_type_error_string(std::string_view value, std::string_view expected) {
    return "invalid type: string " + debug_quoted(value) + ", expected " + std::string(expected);
}

// The view points into a constant table, so it stays valid after the schedule is gone.
std::string_view schedule_kind_name(const Schedule& schedule) { return task_json_detail::kKinds[schedule.index()]; }

}  // namespace quorvel::schedule
