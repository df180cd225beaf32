// Reading memory command lines: quoted tokens, options before the text, and the checks in order.
#include "capabilities/memory/input.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::capabilities::memory {

namespace input_detail {

using i18n::TextMsgId;
using Json = nlohmann::ordered_json;

// Turns one typed command line into a MemoryCommand. The parser loop pulls tokens one at a time
// and gathers options, action and id in a JSON object; the text left over becomes the content or
// the keyword. Checks that depend on several options wait until the loop is done, as options may
// come in different orders. The JSON object doubles as the record of which options were seen.
// Failures come back as invalid_input errors with translated text.
Error refusal(TextMsgId id, std::initializer_list<i18n::MsgArg> args = {}) {
    return Error(ErrorKind::invalid_input, i18n::tr_text(i18n::TextMsg(id, args)).into_string());
}

// The byte offset of the first Unicode white-space character, or the text's size.
std::size_t first_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Malformed bytes count as non-space, and the step is at least one byte, so the loop ends
        // on invalid UTF-8 too.
        const utf8::Decoded d = utf8::decode(text.substr(at));
        if (d.valid && text::is_unicode_space(d.scalar)) return at;
        at += d.length ? d.length : 1;
    }
    return at;
}

Result<std::uint32_t> days_value(std::string_view value) {
    std::uint32_t n = 0;
    // from_chars skips no spaces and takes no sign, and the end check refuses trailing text: "30"
    // gives 30, while "30d", "-1", "0" and "36501" are refused. A number too large for 32 bits
    // sets ec.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 36500)
        return refusal(TextMsgId::DurationMustBeAn);
    return n;
}

// Tests presence, not value, so pinned=false and an empty topic still count as given.
bool has(const Json& args, const char* key) { return args.contains(key); }

}  // namespace input_detail

Result<NextToken> next_token(std::string_view text) {
    using namespace input_detail;
    text = text::trim_start(text);
    if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
        // The closing quote must be the same character as the opening one and there are no
        // escapes, so "it's" in double quotes keeps its apostrophe.
        const std::size_t close = text.find(text.front(), 1);
        if (close == std::string_view::npos) return refusal(TextMsgId::UnclosedQuoteInMemory);
        std::string_view after = text.substr(close + 1);
        // The closing quote must be followed by white space or the end: "a b"c is refused instead
        // of being split into two tokens.
        if (!after.empty() && first_space(after) != 0) return refusal(TextMsgId::AQuotedArgumentMust);
        return NextToken{std::string(text.substr(1, close - 1)), text::trim_start(after)};
    }
    // Empty text gives an empty token and an empty rest. The rest is a view into the caller's
    // text, which must outlive it.
    const std::size_t end = first_space(text);
    return NextToken{std::string(text.substr(0, end)), text::trim_start(text.substr(end))};
}

Result<MemoryCommand> parse_memory_command(std::string_view default_action, std::string_view input) {
    using namespace input_detail;
    Json args = {{"action", default_action}};
    std::string action(default_action);
    // Only the "list" default lets the first plain word choose an action. With "remember", the
    // text "list the ports" is content from its first word on.
    bool settled = default_action != "list";
    bool json_flag = false;
    std::string_view text = text::trim(input);
    std::string_view remaining;
    while (!text.empty()) {
        // Keeps the position before the token, because next_token strips quotes and the memory
        // text must be stored as typed.
        const std::string_view at_token = text::trim_start(text);
        NextToken next = QV_TRY(next_token(text));
        const std::string& token = next.token;
        text = next.rest;
        // Ends option reading, so text that itself starts with dashes can follow.
        if (token == "--") {
            remaining = text;
            text = {};
            break;
        }
        if (token.starts_with("--") || token == "-g") {
            // Takes the option's value from the text and moves past it only once accepted. A value
            // starting with "--" is refused, so "--topic --pin" reports a missing value and does
            // not store "--pin" as the topic.
            auto value = [&]() -> Result<std::string> {
                if (text.empty()) return refusal(TextMsgId::RequiresAValue, {token});
                NextToken v = QV_TRY(next_token(text));
                if (v.token.starts_with("--")) return refusal(TextMsgId::RequiresAValue, {token});
                text = v.rest;
                return std::move(v.token);
            };
            // Repeated options overwrite each other, so "--global --local" ends as local. Clearing
            // a topic or source is written as an empty string, the form MemoryPatch reads as a
            // clear.
            if (token == "--global" || token == "-g") args["scope"] = "global";
            else if (token == "--project") args["scope"] = "project";
            else if (token == "--local") args["scope"] = "local";
            else if (token == "--pin") args["pinned"] = true;
            else if (token == "--unpin") args["pinned"] = false;
            else if (token == "--json") json_flag = true;
            else if (token == "--expired") args["expired"] = true;
            else if (token == "--clear-expiry") args["clear_expiry"] = true;
            else if (token == "--clear-topic") args["topic"] = "";
            else if (token == "--clear-source") args["source"] = "";
            else if (token == "--ttl-days") args["ttl_days"] = QV_TRY(days_value(QV_TRY(value())));
            else if (token == "--expiring-within") args["expiring_within_days"] = QV_TRY(days_value(QV_TRY(value())));
            else if (token == "--topic") args["topic"] = QV_TRY(value());
            else if (token == "--source") args["source"] = QV_TRY(value());
            else if (token == "--status") args["status"] = QV_TRY(value());
            else if (token == "--id") args["id"] = QV_TRY(value());
            else return refusal(TextMsgId::UnknownMemoryOption, {token});
            continue;
        }
        if (!settled) {
            // There is no separate unpin action further on: it is a pin with pinned=false.
            if (token == "unpin") {
                action = "pin";
                args["pinned"] = false;
            } else if (token == "list" || token == "update" || token == "pin" || token == "deprecate") {
                action = token;
            } else {
                return refusal(TextMsgId::UsageMemoryFiltersOr);
            }
            settled = true;
            continue;
        }
        // The first plain word after these actions is the id unless --id came earlier: "update m-1
        // new text" and "update --id m-1 new text" both leave "new text" as content.
        if ((action == "update" || action == "pin" || action == "deprecate") && !has(args, "id")) {
            args["id"] = token;
            continue;
        }
        // The first word of the text ends option reading, so in "buy milk --pin" the last word
        // stays part of the content.
        remaining = at_token;
        text = {};
        break;
    }
    remaining = text::trim(remaining);
    // Forgetting by id becomes a deprecation of that one entry; forgetting by text passes a
    // keyword. The two forms cannot be mixed.
    if (default_action == "forget" && has(args, "id")) {
        if (!remaining.empty()) return refusal(TextMsgId::DoNotCombineAn);
        action = "deprecate";
    } else if (!remaining.empty()) {
        if (action == "remember" || action == "update") args["content"] = std::string(remaining);
        else if (action == "forget") args["keyword"] = std::string(remaining);
        else return refusal(TextMsgId::ThisMemoryActionDoes);
    }

    std::optional<MemoryStatus> status;
    if (has(args, "status")) {
        status = status_from_name(args["status"].get<std::string>());
        if (!status) return refusal(TextMsgId::MemoryStatusMustBe);
    }
    if (json_flag && action != "list") return refusal(TextMsgId::JsonIsOnlySupported);
    if (action == "list" && (has(args, "source") || has(args, "pinned") || has(args, "id")))
        return refusal(TextMsgId::MemoryListingSupportsTopic);
    // A forget without an id is left out here, so that it reaches the keyword check below and gets
    // that message.
    if (default_action != "forget" && action != "list" && action != "remember" && !has(args, "id"))
        return refusal(TextMsgId::ThisMemoryActionRequires);
    if (action == "remember" && !has(args, "content")) return refusal(TextMsgId::RememberRequiresMemoryContent);
    if (action == "forget" && !has(args, "keyword")) return refusal(TextMsgId::ForgetRequiresAKeyword);
    const bool writes = action == "remember" || action == "update";
    const bool ttl = has(args, "ttl_days"), clear = has(args, "clear_expiry"), expired = has(args, "expired"),
               within = has(args, "expiring_within_days");
    // Lifetime options belong to writes and expiry filters to listing, and each pair excludes
    // itself. Clearing is refused on remember too, as a new entry has no earlier expiry to clear.
    if (((ttl || clear) && !writes) || ((expired || within) && action != "list") || (expired && within) ||
        (ttl && clear) || (clear && action == "remember"))
        return refusal(TextMsgId::ExpiryOptionsConflictOr);
    // Written again because the action may have changed since the object was created with the
    // default.
    args["action"] = action;

    MemoryCommand command;
    command.action = action;
    command.json = json_flag;
    if (has(args, "scope")) command.scope = args["scope"].get<std::string>();
    if (has(args, "topic")) command.filters.topic = args["topic"].get<std::string>();
    command.filters.status = status;
    command.filters.expired = expired;
    if (within) command.filters.expiring_within_days = args["expiring_within_days"].get<std::uint32_t>();
    command.arguments = json::dump_compact(args);
    return command;
}

}  // namespace quorvel::capabilities::memory
