// Renders a fatal error: the deduplicated chain and the home-directory hint.
#include "cli/fatal_error.hpp"

#include "capabilities/session/store_error.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::cli {

namespace {

// True only for a store error of the Io variant whose source is permission_denied; any other
// error, including one with no store error in it, gets no hint.
bool store_write_denied(const Error& error) {
    const auto* store = capabilities::session::store_error(error);
    if (!store) return false;
    const auto* io = store->as<capabilities::session::store_err::Io>();
    return io && io->source.kind == ErrorKind::permission_denied;
}

}  // namespace

std::string render_fatal_error(const Error& error) {
    std::string text;
    for (const std::string& message : error.chain()) {
        // The search covers everything joined so far, so after "open a: denied" a later "denied"
        // is skipped. An empty later message is dropped too, since find matches an empty string at
        // once.
        if (!text.empty() && text.find(message) != std::string::npos) continue;
        if (!text.empty()) text += ": ";
        text += message;
    }
    if (store_write_denied(error)) {
        const std::string assignment = "export QUORVEL_HOME=\"<dir>\"";
        text += '\n';
        text += i18n::tr_text(i18n::TextMsg(i18n::TextMsgId::OrKeepTheData, {assignment})).view();
    }
    return text;
}

std::string fatal_error_report(const Error& error) { return "\nQuorvel error: " + render_fatal_error(error) + "\n"; }

}  // namespace quorvel::cli
