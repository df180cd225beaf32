// Reading chat-completion chunks straight from the payload's tokens, with no JSON tree.
#include "capabilities/provider/openai_chat/chunk_record.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/json.hpp"

namespace quorvel::capabilities::provider::openai_compat::chunk {

// Fills a Chunk from SAX callbacks: an opened object or array pushes a Frame whose Role says what
// it holds, and a value is matched to the field the innermost frame expects next. Records may be
// objects, matched by key, or arrays, matched by position; both end in the same field numbers. A
// callback that returns false stops the parse and makes the payload malformed. Usage counts are
// gathered raw and combined after the parse. There a stated prompt count wins, else hit plus miss
// is used, capped at the 32-bit maximum: hit 100 and miss 20 give prompt 120, cached 100.
kernel::TokenUsage combine_usage(const UsageFields& f) {
    kernel::TokenUsage out;
    if (f.prompt) {
        out.prompt = *f.prompt;
    } else if (f.hit) {
        const std::uint64_t sum = std::uint64_t{*f.hit} + f.miss.value_or(0);
        out.prompt = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    } else {
        out.prompt = f.miss.value_or(0);
    }
    out.completion = f.completion.value_or(0);
    out.cached = f.hit ? *f.hit : f.cached ? *f.cached : f.detail_cached.value_or(0);
    return out;
}

namespace {

// What a frame of the reader holds: a record of a known kind, a list of records, or a value whose
// content does not matter (still checked for repeated keys and depth).
enum class Role { root, choices, choice, later_choice, delta, tool_calls, call, function, usage, details, ignored };

// Field counts in record order, for records given as arrays.
std::size_t field_count(Role r) {
    // These counts must match the name lists in field_index. Lists of records and ignored values
    // fall to the default and have no bound.
    switch (r) {
        case Role::root: return 5;
        case Role::choice:
        case Role::later_choice: return 2;
        case Role::delta: return 4;
        case Role::call: return 3;
        case Role::function: return 2;
        case Role::usage: return 6;
        case Role::details: return 1;
        default: return std::numeric_limits<std::size_t>::max();
    }
}

// The position of a name in its list is the field number that record_role and slot test for, so
// reordering a list means changing both. Unknown keys give -1, as do all keys of a later choice or
// an ignored object, and their values are then skipped.
int field_index(Role r, std::string_view key) {
    static constexpr std::string_view root[] = {"id", "model", "choices", "usage", "error"};
    static constexpr std::string_view choice[] = {"delta", "finish_reason"};
    static constexpr std::string_view delta[] = {"content", "reasoning_content", "reasoning", "tool_calls"};
    static constexpr std::string_view call[] = {"index", "id", "function"};
    static constexpr std::string_view function[] = {"name", "arguments"};
    static constexpr std::string_view usage[] = {"prompt_tokens",  "completion_tokens", "prompt_cache_hit_tokens",
                                                 "prompt_cache_miss_tokens", "cached_tokens", "prompt_tokens_details"};
    static constexpr std::string_view details[] = {"cached_tokens"};
    auto find = [key](auto& names) {
        for (std::size_t i = 0; i < std::size(names); ++i)
            if (names[i] == key) return static_cast<int>(i);
        return -1;
    };
    switch (r) {
        case Role::root: return find(root);
        case Role::choice: return find(choice);
        case Role::delta: return find(delta);
        case Role::call: return find(call);
        case Role::function: return find(function);
        case Role::usage: return find(usage);
        case Role::details: return find(details);
        default: return -1;
    }
}

// One open object or array. An object uses field, set by its latest key; an array uses position,
// advanced as its elements arrive.
struct Frame {
    Role role;
    bool array = false;
    std::size_t position = 0;       // next element of an array
    int field = -1;                 // field of the value that comes next in an object
    std::vector<std::string> keys;  // keys seen in an object, while few
    std::unordered_set<std::string> many_keys;  // all of them once there are many

    // False when `k` was seen before. Linear while small (chunks have a handful of keys); hashed
    // past that, so a hostile object with a million keys costs no quadratic time.
    bool add_key(const std::string& k) {
        constexpr std::size_t kLinearKeys = 16;
        // A non-empty set marks the switch to hashing. The 17th distinct key moves the first 16
        // over and joins them, and the emptied vector is not consulted again.
        if (!many_keys.empty()) return many_keys.insert(k).second;
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) return false;
        if (keys.size() < kLinearKeys) {
            keys.push_back(k);
            return true;
        }
        many_keys.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
        keys.clear();
        return many_keys.insert(k).second;
    }
};

using Json = nlohmann::json;

// The SAX handler for one payload. The scalar callbacks keep the value aside where it matters and
// leave the decision to slot; the opening ones go through open.
class ChunkReader {
public:
    explicit ChunkReader(Chunk& out) : out_(out) {}

    ReadResult result() const { return needs_tree_ ? ReadResult::needs_tree : ReadResult::read; }

    bool null() { return slot(Kind::null); }
    bool boolean(bool) { return slot(Kind::other); }
    bool number_integer(Json::number_integer_t) { return slot(Kind::other); }
    // The value is stored before slot runs, since Kind tells only its type. Negative and
    // fractional numbers arrive through the other number callbacks as Kind::other, so they are
    // refused where a count is expected but pass in ignored fields.
    bool number_unsigned(Json::number_unsigned_t v) {
        number_ = v;
        return slot(Kind::unsigned_number);
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return slot(Kind::other); }
    bool string(Json::string_t& v) {
        // Points at the parser's own string, good only during this callback; text() moves out of
        // it before slot returns.
        text_ = &v;
        return slot(Kind::text);
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(/*array=*/false); }
    bool start_array(std::size_t) { return open(/*array=*/true); }
    bool key(Json::string_t& k) {
        Frame& f = frames_.back();
        // Ignored objects are checked too, because the role plays no part in this test.
        if (!f.add_key(k)) return false;  // repeated key
        f.field = field_index(f.role, k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Kind { null, text, unsigned_number, other, record };

    // The field the next value fills, and the role of its frame; -1 when it is ignored.
    int next_field(Role& role) {
        // Negative answers are signals: -2 for the root, -3 for an array with too many elements,
        // -1 for a value to skip. For -2 the caller's role is left as it was.
        if (frames_.empty()) return -2;  // the root itself
        Frame& f = frames_.back();
        role = f.role;
        if (!f.array) return f.field;
        // Advanced before the ignored cases return, because close() reads the count of a later
        // choice. In a root array, the elements at 0, 1 and 2 are id, model and choices; a sixth
        // element has position 5 and gives -3.
        const std::size_t at = f.position++;
        if (role == Role::choices || role == Role::tool_calls) return static_cast<int>(at);
        if (role == Role::ignored || role == Role::later_choice) return -1;
        if (at >= field_count(role)) return -3;  // a record array longer than its fields
        return static_cast<int>(at);
    }

    bool open(bool array) {
        // Tested before the push, so the stack holds at most kMaxDepth frames, ignored ones
        // included.
        if (frames_.size() >= json::kMaxDepth) return false;
        Role parent = Role::ignored;
        const int field = next_field(parent);
        Role role = Role::ignored;
        if (field == -3) return false;
        if (field == -2) {
            role = Role::root;
        } else if (field >= 0) {
            // record_role also changes the chunk, for example by adding a tool call, so it must
            // run once per opened record and before the frame's own fields arrive.
            auto r = record_role(parent, field, array);
            if (!r) return false;
            role = *r;
        }
        Frame f;
        f.role = role;
        f.array = array;
        frames_.push_back(std::move(f));
        return true;
    }

    bool close() {
        Frame& f = frames_.back();
        // next_field skips the elements of a later choice before its length test, so the length is
        // checked here: three elements leave position at 3 and the payload is refused.
        if (f.role == Role::later_choice && f.array && f.position > 2) return false;
        frames_.pop_back();
        return true;
    }

    // The role of a record or list opened as a field; nothing when that field cannot hold one.
    std::optional<Role> record_role(Role parent, int field, bool array) {
        switch (parent) {
            case Role::root:
                if (field == 2) return array ? std::optional<Role>(Role::choices) : std::nullopt;
                if (field == 3) {
                    // Set on opening, so an empty usage record still yields a usage with zero
                    // counts, while a null or absent one yields none.
                    usage_seen_ = true;
                    return Role::usage;
                }
                if (field == 4) {
                    // The content is skipped but still parsed, so a bad payload is reported as
                    // malformed before the tree is asked for.
                    needs_tree_ = true;
                    return Role::ignored;
                }
                return std::nullopt;
            case Role::choices:
                if (field == 0) {
                    out_.has_choice = true;
                    return Role::choice;
                }
                return Role::later_choice;
            case Role::choice:
                if (field == 0) return Role::delta;
                return std::nullopt;
            case Role::delta:
                if (field == 3) {
                    if (!array) return std::nullopt;
                    // Created even for an empty list, which keeps "no list" apart from "list with
                    // no calls"; the stream parser acts on that difference.
                    out_.tool_calls.emplace();
                    return Role::tool_calls;
                }
                return std::nullopt;
            case Role::tool_calls:
                // The new element stays the last one until this call's record closes, so slot can
                // reach it through back() for both the call and its function.
                out_.tool_calls->emplace_back();
                return Role::call;
            case Role::call:
                if (field == 2) return Role::function;
                return std::nullopt;
            case Role::usage:
                if (field == 5) return Role::details;
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    bool slot(Kind kind) {
        Role role = Role::ignored;
        const int field = next_field(role);
        if (field == -2 || field == -3) return false;  // a scalar root, or too many record fields
        if (field < 0) return true;                    // an ignored value
        // Must come before the null test: a null among choices or tool calls is malformed, whereas
        // a null field counts as missing.
        if (role == Role::choices || role == Role::tool_calls) return false;  // list elements are records
        if (kind == Kind::null) return true;
        switch (role) {
            case Role::root:
                if (field == 0) return text(out_.id, kind);
                if (field == 1) return text(out_.model, kind);
                if (field == 4) {
                    // An error given as a plain string or number also needs the tree. A null error
                    // has already returned above and does not.
                    needs_tree_ = true;
                    return true;
                }
                return false;  // choices and usage are records
            case Role::choice:
                if (field == 1) return text(out_.finish_reason, kind);
                return false;
            case Role::delta:
                if (field == 0) return text(out_.content, kind);
                if (field == 1) return text(out_.reasoning_content, kind);
                if (field == 2) return text(out_.reasoning, kind);
                return false;
            case Role::call: {
                ToolFragment& f = out_.tool_calls->back();
                if (field == 0) {
                    if (kind != Kind::unsigned_number) return false;
                    f.index = number_;
                    return true;
                }
                if (field == 1) return text(f.id, kind);
                return false;
            }
            case Role::function: {
                ToolFragment& f = out_.tool_calls->back();
                return text(field == 0 ? f.name : f.arguments, kind);
            }
            case Role::usage: {
                if (field == 5) return false;
                // Listed in the order of the usage names in field_index. Field 5, the details
                // record, was refused just above, which keeps the index within these five.
                std::optional<std::uint32_t>* targets[] = {&usage_.prompt, &usage_.completion, &usage_.hit, &usage_.miss,
                                                           &usage_.cached};
                return u32(*targets[field], kind);
            }
            case Role::details:
                return u32(usage_.detail_cached, kind);
            default:
                return true;
        }
    }

    bool text(std::string& target, Kind kind) {
        if (kind != Kind::text) return false;
        target = std::move(*text_);
        return true;
    }

    bool u32(std::optional<std::uint32_t>& target, Kind kind) {
        // The range is tested before the cast, so 4294967296 makes the chunk malformed and does
        // not wrap to 0.
        if (kind != Kind::unsigned_number || number_ > std::numeric_limits<std::uint32_t>::max()) return false;
        target = static_cast<std::uint32_t>(number_);
        return true;
    }

public:
    // Call once, after a successful parse; hit and miss may come in either order, so they cannot
    // be combined earlier.
    void finish() {
        if (usage_seen_) out_.usage = combine_usage(usage_);
    }

private:
    Chunk& out_;
    std::vector<Frame> frames_;
    UsageFields usage_;
    Json::string_t* text_ = nullptr;
    std::uint64_t number_ = 0;
    bool usage_seen_ = false;
    bool needs_tree_ = false;
};

}  // namespace

// On malformed or needs_tree, `out` may be partly filled, so the caller must discard or replace
// it. The usage is added and the needs_tree answer given only when the whole payload parsed.
ReadResult read_streaming(std::string_view payload, Chunk& out) {
    ChunkReader reader(out);
    const bool ok = Json::sax_parse(payload.begin(), payload.end(), &reader, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true);
    if (!ok) return ReadResult::malformed;
    reader.finish();
    return reader.result();
}

}  // namespace quorvel::capabilities::provider::openai_compat::chunk
