// System-message folding and tool-call argument objects.
#include "capabilities/provider/message_convert.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider {

// Holds the JSON steps for turning engine messages into a wire list: folding system texts, making
// argument objects, writing short floats and reading JSON that comes from outside.
// arguments_object trims its text and hands it to parse_peer_json, which drives PeerJsonBuilder
// through the library's SAX parser and then takes the finished tree. The builder keeps a stack of
// open containers; each one, when closed, becomes a value of the one below it, and the outermost
// becomes the root.
void push_system_message(nlohmann::ordered_json& messages, std::string_view text) {
    if (!messages.is_array()) messages = nlohmann::ordered_json::array();
    if (!messages.empty()) {
        auto& last = messages.back();
        if (last.is_object() && last.contains("role") && last["role"] == "system") {
            std::string content;
            // Content that is missing or not a string counts as empty, so the new text replaces
            // it. The blank line goes in just between two non-empty texts: "A" then "B" gives
            // "A\n\nB".
            if (auto it = last.find("content"); it != last.end() && it->is_string()) content = it->get<std::string>();
            if (!content.empty() && !text.empty()) content += "\n\n";
            content.append(text);
            last["content"] = std::move(content);
            return;
        }
    }
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["role"] = "system";
    message["content"] = std::string(text);
    messages.push_back(std::move(message));
}

nlohmann::ordered_json arguments_object(std::string_view arguments) {
    auto parsed = parse_peer_json(detail::trim(arguments));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return nlohmann::ordered_json::object();
}

nlohmann::ordered_json float_number(float value) {
    // JSON has no form for NaN or infinity, so they become null.
    if (!std::isfinite(value)) return nullptr;
    // The shortest text that reads back as the same float, read as a double (locale-free both ways).
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    // The plain widening is the fallback if to_chars fails; otherwise from_chars overwrites it,
    // 0.1f passing through "0.1" to the double 0.1.
    double widened = static_cast<double>(value);
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, widened);
    return widened;
}

namespace detail {

// Builds a value from parser events in linear time: ordered_json's own insertion searches every
// earlier key, so one hostile line of many keys would take hours. A repeated key still keeps its
// last value in its first place; nesting past the limit stops the parse.
class PeerJsonBuilder {
public:
    using Json = nlohmann::ordered_json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(number_integer_t v) { return add(v); }
    bool number_unsigned(number_unsigned_t v) { return add(v); }
    bool number_float(number_float_t v, const string_t&) { return add(v); }
    bool string(string_t& v) { return add(std::move(v)); }
    bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Picks the slot that the next add will fill. In {"a":1,"b":2,"a":3} the third key sets member
    // back to 0, so 3 replaces 1 and "a" stays first.
    bool key(string_t& k) {
        Frame& top = stack_.back();
        auto& members = static_cast<Json::object_t::Container&>(top.value.get_ref<Json::object_t&>());
        if (members.size() < kLinearLookup) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) return top.member = i, true;
        } else {
            // Filled once, when a new key meets 16 members; from then on each added key must enter
            // the index too, or a repeat of it would be missed.
            if (top.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
            if (auto it = top.index.find(k); it != top.index.end()) return top.member = it->second, true;
            // Copies the key and takes the position before the member is added; after the move
            // below, k no longer holds its text.
            top.index.emplace(k, members.size());
        }
        top.member = members.size();
        members.emplace_back(std::move(k), nullptr);
        return true;
    }

    Json take() { return std::move(root_); }

private:
    static constexpr std::size_t kLinearLookup = 16;

    // One open container. member is the slot chosen by key and has meaning for objects only; index
    // stays empty while an object is small.
    struct Frame {
        Json value;
        std::size_t member = 0;
        std::unordered_map<std::string, std::size_t> index;
    };

    bool open(Json container) {
        // Checked before the push, so at most kMaxDepth containers are open at once. Returning
        // false makes the parser stop, and parse_peer_json then gives nullopt.
        if (stack_.size() >= json::kMaxDepth) return false;
        stack_.push_back(Frame{std::move(container), 0, {}});
        return true;
    }

    bool close() {
        // The value is moved out before its frame is destroyed, and added after the pop so that it
        // lands in the parent.
        Json done = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(done));
    }

    bool add(Json value) {
        // Nothing is open, so this is the whole document: a bare scalar or the outermost container
        // just closed.
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.is_array())
            top.value.get_ref<Json::array_t&>().push_back(std::move(value));
        else
            static_cast<Json::object_t::Container&>(top.value.get_ref<Json::object_t&>())[top.member].second =
                std::move(value);
        return true;
    }

    std::vector<Frame> stack_;
    Json root_;
};

}  // namespace detail

std::optional<nlohmann::ordered_json> parse_peer_json(std::string_view text) {
    detail::PeerJsonBuilder builder;
    bool parsed = false;
    try {
        // Syntax errors and text left after the value come back as false; the catch gives a thrown
        // exception, such as a failed allocation, the same result. A half-built tree is never
        // returned.
        parsed = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) return std::nullopt;
    return builder.take();
}

}  // namespace quorvel::capabilities::provider
