// Streaming encoder and event-driven decoder of imported-patch records.
#include "capabilities/tools/patch_record.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_events.hpp"
#include "base/utf8.hpp"

namespace quorvel::capabilities::tools::patch_record {

namespace {

// A JSON string literal; throws nlohmann's type error for text that is not UTF-8.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Decimal length of a byte: 7 takes 1 character, 42 takes 2 and 200 takes 3.
std::size_t digits(unsigned char byte) { return byte >= 100 ? 3 : byte >= 10 ? 2 : 1; }

// Exact length of what `append_bytes` writes: two brackets, a comma between neighbours, and the
// digits. Bytes 1 and 200 give "[1,200]", which is 2 + 1 + 1 + 3 = 7. The two functions must
// change together.
std::uint64_t byte_array_size(std::string_view bytes) {
    std::uint64_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
    for (unsigned char b : bytes) size += digits(b);
    return size;
}

void append_bytes(std::string& out, std::string_view bytes) {
    out += '[';
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        // The cast makes byte 0xC8 come out as 200, where a signed char would give -56. Three
        // digits fit the buffer, so the conversion cannot fail.
        const auto done = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(bytes[i]));
        out.append(buf, done.ptr);
    }
    out += ']';
}

// An absent image becomes null and an empty one becomes [], so the two stay distinct when read
// back.
void append_optional_bytes(std::string& out, const std::optional<std::string>& bytes) {
    if (bytes) append_bytes(out, *bytes);
    else out += "null";
}

// The 4 is the length of "null".
std::uint64_t optional_size(const std::optional<std::string>& bytes) { return bytes ? byte_array_size(*bytes) : 4; }

// The decoder's position: a stack of the containers it is inside.
enum class Frame : std::uint8_t { None, Record, Targets, TargetObject, TargetArray, Bytes, Skip };

// Fills a Record while the reader reports JSON events. The top frame and the last key decide what
// each value means. A handler that refuses a value stores its wording in `error` and returns
// false. Unknown keys are skipped, while missing, repeated or mistyped fields are refused.
class RecordSink final : public json::EventSink {
public:
    // Filled in place, so it is complete only once the read has succeeded. The target being read
    // is `targets.back()`.
    Record record;
    std::string error;

    // A null is valid only as a target's before or after image. It leaves the optional empty but
    // still counts as a field that was given.
    bool on_null() override {
        if (expecting_optional_bytes()) {
            mark_seen();
            return after_value();
        }
        return scalar("null");
    }
    bool on_bool(bool) override { return scalar("a boolean"); }
    bool on_int(std::int64_t value) override {
        // Non-negative values share the checks in `on_uint`, so a number is treated alike
        // whichever integer event delivers it.
        if (value >= 0) return on_uint(static_cast<std::uint64_t>(value));
        if (top() == Frame::Bytes) return fail("invalid value: integer `" + std::to_string(value) + "`, expected u8");
        return scalar("an integer");
    }
    bool on_uint(std::uint64_t value) override {
        // Elements of a byte array go straight to the string that `bytes_` points at. 255 is
        // stored and 256 is refused.
        if (top() == Frame::Bytes) {
            if (value > 255) return fail("invalid value: integer `" + std::to_string(value) + "`, expected u8");
            bytes_->push_back(static_cast<char>(value));
            return true;
        }
        if (top() == Frame::Record && key_ == "version") {
            if (!claim("version")) return false;
            if (value > 255) return fail("invalid value: integer `" + std::to_string(value) + "`, expected u8");
            record.version = static_cast<std::uint8_t>(value);
            return true;
        }
        return scalar("an integer");
    }
    bool on_float(double, std::string_view) override { return scalar("a float"); }
    bool on_string(std::string& value) override {
        if (top() == Frame::Record && key_ == "root") {
            if (!claim("root")) return false;
            record.root = std::move(value);
            return true;
        }
        if (expecting_path()) {
            mark_seen();
            record.targets.back().path = std::move(value);
            return after_value();
        }
        return scalar("a string");
    }
    bool on_key(std::string& key) override {
        // Keys inside a skipped value must not replace `key_`, which belongs to the enclosing
        // object.
        if (top() == Frame::Skip) return true;
        key_ = std::move(key);
        return true;
    }
    bool on_begin_object() override {
        if (stack_.empty()) return push(Frame::Record);
        switch (top()) {
            // Only the depth is tracked inside a skipped value, so nested containers need no
            // frames of their own.
            case Frame::Skip: ++skip_depth_; return true;
            case Frame::Targets:
                record.targets.emplace_back();
                // Cleared for each target, or the fields of the one before would hide a missing
                // field in this one.
                seen_ = {};
                return push(Frame::TargetObject);
            default: return unknown_or("a map");
        }
    }
    // Targets are accepted as arrays as well as objects: ["a.txt", null, [104, 105]] stands for
    // path, before and after in that order.
    bool on_begin_array() override {
        if (stack_.empty()) return fail("invalid type: sequence, expected struct Record");
        switch (top()) {
            case Frame::Skip: ++skip_depth_; return true;
            case Frame::Record:
                if (key_ == "patch") {
                    if (!claim("patch")) return false;
                    bytes_ = &record.patch;
                    return push(Frame::Bytes);
                }
                if (key_ == "targets") {
                    if (!claim("targets")) return false;
                    return push(Frame::Targets);
                }
                break;
            case Frame::Targets:
                record.targets.emplace_back();
                seen_ = {};
                array_index_ = 0;
                return push(Frame::TargetArray);
            case Frame::TargetObject:
            case Frame::TargetArray:
                if (expecting_optional_bytes()) {
                    mark_seen();
                    // Tested here and not through `after_value`, which would also advance the
                    // array position before the bytes have been read.
                    if (duplicate_) return fail("duplicate field `" + key_ + "`");
                    std::optional<std::string>& slot = current_image();
                    // Creating the string first makes [] an empty image instead of an absent one.
                    slot.emplace();
                    // The pointer goes into the last target. It stays valid because no target is
                    // added while the byte array is open.
                    bytes_ = &*slot;
                    return push(Frame::Bytes);
                }
                break;
            default: break;
        }
        return unknown_or("a sequence");
    }
    bool on_end_object() override {
        if (top() == Frame::Skip) return leave_skip();
        if (top() == Frame::TargetObject) {
            // The order matches the indexes from `target_field`. An image must be present even if
            // its value is null.
            static constexpr std::array<const char*, 3> names{"path", "before", "after"};
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (!seen_[i]) return fail(std::string("missing field `") + names[i] + "`");
            }
        } else if (top() == Frame::Record) {
            for (const char* name : {"version", "root", "patch", "targets"}) {
                if (!record_seen(name)) return fail(std::string("missing field `") + name + "`");
            }
        }
        stack_.pop_back();
        key_.clear();
        return true;
    }
    bool on_end_array() override {
        if (top() == Frame::Skip) return leave_skip();
        if (top() == Frame::TargetArray && array_index_ != 3)
            return fail("invalid length " + std::to_string(array_index_) + ", expected struct Target with 3 elements");
        stack_.pop_back();
        // After the pop, a TargetArray on top means that an image inside it has just closed, so
        // the position moves on. For ["p", null, [1]] it goes 1, 2, 3, and the outer bracket then
        // finds the required 3.
        if (top() == Frame::TargetArray) ++array_index_;
        if (top() != Frame::TargetArray) key_.clear();
        return true;
    }

private:
    // Gives None for an empty stack, so the handlers can ask without testing first.
    Frame top() const { return stack_.empty() ? Frame::None : stack_.back(); }
    bool push(Frame frame) {
        stack_.push_back(frame);
        return true;
    }
    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }
    // The field a target value fills: by key in an object, by position in an array.
    int target_field() const {
        // Positions past the third give 3, which matches no field and is refused. An unknown key
        // gives -1 instead, which marks it for skipping.
        if (top() == Frame::TargetArray) return array_index_ < 3 ? static_cast<int>(array_index_) : 3;
        if (key_ == "path") return 0;
        if (key_ == "before") return 1;
        if (key_ == "after") return 2;
        return -1;
    }
    bool expecting_path() const {
        return (top() == Frame::TargetObject || top() == Frame::TargetArray) && target_field() == 0;
    }
    bool expecting_optional_bytes() const {
        const int field = target_field();
        return (top() == Frame::TargetObject || top() == Frame::TargetArray) && (field == 1 || field == 2);
    }
    // Call only when `expecting_optional_bytes` holds, since any field other than 1 is taken as
    // the after image.
    std::optional<std::string>& current_image() {
        return target_field() == 1 ? record.targets.back().before : record.targets.back().after;
    }
    void mark_seen() {
        const int field = target_field();
        if (field >= 0 && field < 3) {
            // Only objects can repeat a field, because each position in an array comes once.
            if (top() == Frame::TargetObject && seen_[field]) duplicate_ = true;
            seen_[field] = true;
        }
    }
    // Completes a target value that arrives in a single event: it reports a repeat, then advances
    // the position in an array.
    bool after_value() {
        if (duplicate_) return fail("duplicate field `" + key_ + "`");
        if (top() == Frame::TargetArray) ++array_index_;
        return true;
    }
    // Registers a top-level field when its value begins, so a second "root" is refused before it
    // overwrites the first.
    bool claim(const std::string& name) {
        if (record_seen(name)) return fail("duplicate field `" + name + "`");
        record_keys_.push_back(name);
        return true;
    }
    bool record_seen(std::string_view name) const {
        for (const std::string& k : record_keys_) {
            if (k == name) return true;
        }
        return false;
    }
    bool leave_skip() {
        // For an unknown field holding [{}] the depth runs 1, 2, 1, 0. The frame is popped at 0,
        // when the outer bracket closes.
        if (--skip_depth_ == 0) stack_.pop_back();
        return true;
    }
    // A value for a key this record does not define is skipped; anything else is a type error.
    bool unknown_or(const char* what) {
        if (top() == Frame::Record && key_ != "version" && key_ != "root" && key_ != "patch" && key_ != "targets") {
            // Starts at 1 to count the container that has just opened.
            skip_depth_ = 1;
            return push(Frame::Skip);
        }
        if (top() == Frame::TargetObject && target_field() < 0) {
            skip_depth_ = 1;
            return push(Frame::Skip);
        }
        return fail(std::string("invalid type: ") + what + " for field `" + key_ + "`");
    }
    // Reached by scalars that no handler has taken. Under a skipped value or an unknown key they
    // are dropped, and elsewhere they are a type error.
    bool scalar(const char* what) {
        if (top() == Frame::Skip) return true;
        if (top() == Frame::None) return fail(std::string("invalid type: ") + what + ", expected struct Record");
        if ((top() == Frame::Record && key_ != "version" && key_ != "root" && key_ != "patch" && key_ != "targets") ||
            (top() == Frame::TargetObject && target_field() < 0))
            return true;
        if (top() == Frame::TargetArray && array_index_ >= 3)
            return fail("invalid length 4, expected struct Target with 3 elements");
        return fail(std::string("invalid type: ") + what + (key_.empty() ? std::string() : " for field `" + key_ + "`"));
    }

    std::vector<Frame> stack_;
    std::vector<std::string> record_keys_;
    std::string key_;
    // Not owned: it points into `record` and has meaning only while the top frame is Bytes.
    std::string* bytes_ = nullptr;
    std::array<bool, 3> seen_{};
    bool duplicate_ = false;
    std::size_t array_index_ = 0;
    std::size_t skip_depth_ = 0;
};


// The compact form `encode` writes, read without the general reader: exact key order, no white
// space, strings without escapes. Anything else answers none and goes to the general reader,
// which also words every refusal.
class CanonicalScanner {
public:
    // Keeps a view, so the text must outlive the scanner.
    explicit CanonicalScanner(std::string_view text) : text_(text) {}

    // Any mismatch gives none and drops the partly filled record, so the general reader starts
    // afresh from the full text.
    std::optional<Record> scan() {
        Record record;
        std::uint64_t version = 0;
        if (!literal(R"({"version":)") || !number(version) || version > 255) return std::nullopt;
        record.version = static_cast<std::uint8_t>(version);
        if (!literal(R"(,"root":)") || !string(record.root)) return std::nullopt;
        if (!literal(R"(,"patch":)") || !bytes(record.patch)) return std::nullopt;
        if (!literal(R"(,"targets":[)")) return std::nullopt;
        if (!literal("]")) {
            // After a comma another target must follow, so a trailing comma makes the scan give
            // none.
            do {
                Target target;
                if (!literal(R"({"path":)") || !string(target.path)) return std::nullopt;
                if (!literal(R"(,"before":)") || !image(target.before)) return std::nullopt;
                if (!literal(R"(,"after":)") || !image(target.after) || !literal("}")) return std::nullopt;
                record.targets.push_back(std::move(target));
            } while (literal(","));
            if (!literal("]")) return std::nullopt;
        }
        // Nothing may follow the closing brace. Even a final newline leaves the text to the
        // general reader.
        if (!literal("}") || at_ != text_.size()) return std::nullopt;
        return record;
    }

private:
    // Moves forward only on a match, so a caller can test for one form and then try another at the
    // same place.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }
    // A JSON integer without sign, fraction or exponent (so "0" but not "01").
    bool number(std::uint64_t& value) {
        const std::size_t start = at_;
        value = 0;
        // Stops after four digits, which is enough to see that a number is too long and keeps
        // `value` from overflowing.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 4) {
            value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
            ++at_;
        }
        const std::size_t length = at_ - start;
        // "0" and "255" pass, while "07" and "1000" do not.
        if (length == 0 || length == 4 || (length > 1 && text_[start] == '0')) return false;
        // Forms such as 1.0 or 1e2 are left for the general reader to judge.
        return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
    }
    bool string(std::string& out) {
        if (!literal("\"")) return false;
        const std::size_t end = text_.find('"', at_);
        if (end == std::string_view::npos) return false;
        const std::string_view body = text_.substr(at_, end - at_);
        for (char c : body) {
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
        }
        if (!utf8::is_valid(body)) return false;
        out.assign(body);
        at_ = end + 1;
        return true;
    }
    bool bytes(std::string& out) {
        if (!literal("[")) return false;
        if (literal("]")) return true;
        const std::size_t close = text_.find(']', at_);
        if (close == std::string_view::npos) return false;
        // An array has one element more than it has commas, so "[1,200]" reserves 2 bytes.
        out.reserve(static_cast<std::size_t>(std::count(text_.begin() + at_, text_.begin() + close, ',')) + 1);
        do {
            std::uint64_t value = 0;
            if (!number(value) || value > 255) return false;
            out.push_back(static_cast<char>(value));
        } while (literal(","));
        return literal("]");
    }
    bool image(std::optional<std::string>& out) {
        // Null leaves the optional empty, while [] goes on to create an empty string.
        if (literal("null")) return true;
        out.emplace();
        return bytes(*out);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// Works in two passes: the exact size is added up first, then the text is written. The key order
// and the lack of white space must match CanonicalScanner, or `decode` loses its short path for
// these records.
Result<std::string> encode(const Record& record) {
    std::string root;
    std::vector<std::string> paths;
    try {
        // All strings are converted inside the try block, so text that is not UTF-8 becomes an
        // error before any output is written.
        root = json_string(record.root);
        for (const Target& target : record.targets) paths.push_back(json_string(target.path));
    } catch (const nlohmann::json::exception& e) {
        return Error(ErrorKind::invalid_data, e.what());
    }
    const std::string version = std::to_string(record.version);
    // Counts the fixed text of the outer object together with its variable parts.
    std::uint64_t size = std::string_view(R"({"version":,"root":,"patch":,"targets":[]})").size() + version.size() + root.size() +
                         byte_array_size(record.patch);
    for (std::size_t i = 0; i < record.targets.size(); ++i) {
        const Target& t = record.targets[i];
        // The extra 1 is the comma before every target but the first.
        size += std::string_view(R"({"path":,"before":,"after":})").size() + (i ? 1 : 0) + paths[i].size() +
                optional_size(t.before) + optional_size(t.after);
    }
    // The limit is tested on the computed size, so an oversized record is refused before its
    // buffer is allocated.
    if (size > kMaxEncodedRecord) return Error(ErrorKind::invalid_data, std::string(kRecordTooLarge));
    std::string out;
    out.reserve(size);
    out += R"({"version":)";
    out += version;
    out += R"(,"root":)";
    out += root;
    out += R"(,"patch":)";
    append_bytes(out, record.patch);
    out += R"(,"targets":[)";
    for (std::size_t i = 0; i < record.targets.size(); ++i) {
        if (i) out += ',';
        out += R"({"path":)";
        out += paths[i];
        out += R"(,"before":)";
        append_optional_bytes(out, record.targets[i].before);
        out += R"(,"after":)";
        append_optional_bytes(out, record.targets[i].after);
        out += '}';
    }
    out += "]}";
    return out;
}

Result<Record> decode(std::string_view text) {
    // Records in the compact form are done here. Others, such as a root containing a backslash,
    // take the event reader below.
    if (auto canonical = CanonicalScanner(text).scan()) return std::move(*canonical);
    RecordSink sink;
    if (auto failure = json::read_events(text, sink)) {
        // An empty reason means that the sink refused a value, so its own wording is used. Either
        // way the line and column are added.
        std::string reason = failure->reason.empty() ? sink.error : failure->reason;
        return Error(ErrorKind::invalid_data, reason + " at line " + std::to_string(failure->line) + " column " +
                                                  std::to_string(failure->column));
    }
    return std::move(sink.record);
}

}  // namespace quorvel::capabilities::tools::patch_record
