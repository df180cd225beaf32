// The session title rows: the two titlers, the side call that asks a model, and the handler that
// starts a title task when the first prompt of an untitled session is committed.
#include "harness/plugins/session_title_rows.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "harness/agent.hpp"
#include "harness/model_catalog.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::session_title {

namespace title_rows_detail {

constexpr std::string_view kTitleTarget = "quorvel_harness::plugins::session_title";
constexpr std::string_view kTitleSpan = "llm_call{purpose=session_title}";

using capabilities::provider::ProviderPtr;
namespace stream = kernel::provider::event;

// The side-call model: the utility model when one is visible, else the conversation's current
// selection opened through the `models` seam.
async::Task<ProviderPtr> side_call_model(const plexus::Context& ctx) {
    // The backend is tested as well as the service, so a utility row that is mounted but has no
    // model falls through to the conversation's model.
    if (auto utility = service::lookup_llm_utility(ctx.core(), ctx.realm()); utility && utility->backend())
        co_return utility->backend();
    auto catalog = service::lookup_models(ctx.core(), ctx.realm());
    // No catalog, no selected model or no way to open one all give null, which `side_call` turns
    // into "no answer" rather than an error.
    if (!catalog || catalog->current_model.empty() || !catalog->open) co_return nullptr;
    auto opening = catalog->open(catalog->current_model);
    OpenedModel opened = co_await std::move(opening);
    // The string alternative of `OpenedModel` carries the failure text. It is only logged at debug
    // level, since the caller can still title the session from the prompt.
    if (auto* failure = std::get_if<std::string>(&opened)) {
        QV_DEBUG(kTitleTarget, "opening the conversation's model failed", {"span", kTitleSpan}, {"error", *failure});
        co_return nullptr;
    }
    co_return std::get<ProviderPtr>(std::move(opened));
}

// The prompt is cut by Unicode scalars, not bytes, so a long one never ends in half a multi-byte
// character.
std::vector<kernel::Message> title_request(std::string_view prompt) {
    std::vector<kernel::Message> messages(2);
    messages[0].role = kernel::Role::System;
    messages[0].text = std::string(kSystemText);
    messages[1].role = kernel::Role::User;
    messages[1].text = std::string(utf8::truncate_scalars(prompt, kPromptChars));
    return messages;
}

// The parameters are taken by value because `ask_model` builds this coroutine first and hands it
// to the timeout afterwards; the frame must own what it reads by then.
async::Task<std::optional<std::string>> side_call(plexus::Context ctx, std::optional<std::uint32_t> max_tokens,
                                                  std::string prompt) {
    ProviderPtr model = co_await side_call_model(ctx);
    if (!model) co_return std::nullopt;
    const std::vector<kernel::Message> messages = title_request(prompt);
    const std::vector<kernel::ToolDef> no_tools;
    capabilities::provider::RequestOptions options;
    options.max_tokens = max_tokens;
    auto opened = co_await model->request(messages, no_tools, options);
    if (auto* refused = std::get_if<kernel::provider::ProviderError>(&opened)) {
        QV_DEBUG(kTitleTarget, "the title request was refused", {"span", kTitleSpan}, {"error", refused->message});
        co_return std::nullopt;
    }
    capabilities::provider::EventStreamPtr events = std::get<capabilities::provider::EventStreamPtr>(std::move(opened));
    std::string answer;
    // The size is checked before each read, so the answer can pass `kAnswerBytes` by the length of
    // the last text event; it bounds a talkative model and is not an exact cut. Events other than
    // text add nothing to the size, so a stream of those ends only with `Done`, the end of the
    // stream or the timeout in `ask_model`. Whatever was gathered is returned, even an empty
    // string.
    while (answer.size() <= kAnswerBytes) {
        std::optional<kernel::provider::StreamEvent> event = co_await events->next();
        if (!event || std::holds_alternative<stream::Done>(*event)) break;
        if (const auto* text = std::get_if<stream::Text>(&*event)) answer += text->text;
    }
    co_return answer;
}

// The word and byte limits are read once and fixed in the titler for the life of the mount.
plexus::Async<Result<void>> mount_first_prompt(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::TitleRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    co_return service::fill_session_title(ctx, std::make_shared<FirstPromptTitle>(row->max_words, row->max_bytes));
}

plexus::Async<Result<void>> mount_model(plexus::Context ctx, const plexus::RowConfig& config, Clock& clock) {
    auto row = plexus::row_config::read_for_mount<plexus::ModelTitleRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // The wait is measured in nanoseconds: a longer limit is held at the longest that can be measured
    // rather than wrapping round to a negative one that ends every call at once.
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    // With a 64-bit nanosecond count the cap is 9223372036 seconds, about 292 years, while a
    // setting of 30 stays 30. The minimum is taken while the value is still unsigned, so the cast
    // to the signed type cannot turn it negative.
    const auto timeout = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(row->timeout_secs, kLongest.count())));
    auto titler = std::make_shared<ModelTitle>(row->max_tokens, timeout, ctx,
                                               row->max_words, row->max_bytes, clock);
    co_return service::fill_session_title(ctx, std::move(titler));
}

plexus::Async<Result<void>> mount_on_first_prompt(plexus::Context ctx) {
    // The handler holds the context weakly, so the subscription does not keep alive the context it
    // belongs to. One in-flight set is shared by all commits seen through this mount, which is
    // what lets a second prompt notice a running task.
    auto handler = std::make_shared<TitleHandler>(
        TitleHandler{WeakContext(ctx), std::make_shared<title_task::InFlight>(title_task::kInFlightPoisoned)});
    auto subscription =
        event::on_session_commit(ctx, [handler](const EventCommitted& e) { on_user_message(*handler, e); });
    event::defer_unsubscribe_session_commit(ctx, subscription);
    co_return ok();
}

}  // namespace title_rows_detail

// Gives no title when the session has no prompt yet; otherwise the prompt goes through the same
// `clean_title` as a model's answer.
async::Task<std::optional<std::string>> FirstPromptTitle::title(std::shared_ptr<const Session> session) {
    std::optional<std::string> prompt = first_prompt(*session);
    if (!prompt) co_return std::nullopt;
    co_return clean_title(*prompt, max_words_, max_bytes_);
}

std::string ModelTitle::describe() const {
    return "a model, from the first prompt — the utility model, or the conversation's when there is none; the first "
           "prompt itself when the call fails";
}

// Tries the model first and falls back to the prompt, so a failed call still yields a title if the
// prompt can be cleaned into one. Without a prompt the model is not called.
async::Task<std::optional<std::string>> ModelTitle::title(std::shared_ptr<const Session> session) {
    std::optional<std::string> prompt = first_prompt(*session);
    if (!prompt) co_return std::nullopt;
    std::optional<std::string> answer = co_await ask_model(*this, *prompt);
    // An answer that cleans to nothing is treated like a failed call and falls through to the
    // prompt.
    if (answer)
        if (auto cleaned = clean_title(*answer, max_words, max_bytes)) co_return cleaned;
    co_return clean_title(*prompt, max_words, max_bytes);
}

// `titler` is a reference used across a suspension, so it must outlive the call. For background
// titles this holds because `TitleTask` is given the shared titler.
async::Task<std::optional<std::string>> ask_model(const ModelTitle& titler, std::string prompt) {
    // The titler may outlive its mount; once the context is gone there is nothing to look a model
    // up in, and the caller uses the prompt.
    std::optional<plexus::Context> ctx = titler.mounted.lock();
    if (!ctx) co_return std::nullopt;
    auto call = title_rows_detail::side_call(std::move(*ctx), titler.max_tokens, std::move(prompt));
    // The limit wraps the whole side call, so opening the model, sending the request and reading
    // the stream share one allowance.
    auto bounded = async::with_timeout_on(titler.clock, titler.timeout, std::move(call));
    Result<std::optional<std::string>> answered = co_await std::move(bounded);
    // There are two layers of failure: the outer result fails when the bounded call itself does,
    // such as on a timeout, and the inner optional is empty when no model was found or the request
    // was refused. The caller sees both as no answer.
    if (!answered) {
        QV_DEBUG(title_rows_detail::kTitleTarget, "the title call gave no answer", {"span", title_rows_detail::kTitleSpan},
                 {"error", answered.error().to_string()});
        co_return std::nullopt;
    }
    co_return std::move(*answered);
}

// Runs inside the commit notification, so it only makes quick checks and leaves the model call to
// a spawned task. Each failed check simply returns, and the commit is not affected.
void on_user_message(const TitleHandler& handler, const EventCommitted& committed) {
    if (!std::holds_alternative<kernel::session::ev::UserMessage>(committed.event)) return;
    std::optional<plexus::Context> mounted = handler.mounted.lock();
    if (!mounted) return;
    const plexus::Context& ctx = *mounted;
    // Looked up at each commit rather than at mount, so the row can be mounted without them; while
    // either is missing, prompts pass without a title.
    auto agents = service::lookup_agents(ctx.core(), ctx.realm());
    auto titler = service::lookup_session_title(ctx.core(), ctx.realm());
    if (!agents || !titler) return;
    AgentRef agent = agent::find_agent(*agents, committed.session_id);
    if (!agent) return;
    const std::shared_ptr<Session>& session = agent->session();
    // The test is for a missing title, not for the first message: if an earlier attempt produced
    // none, the next user message tries again.
    if (session::current_title(*session)) return;
    // Claimed by agent name before the task is started. A second prompt that lands while the first
    // title is still being made gets no key and stops here, so the model is not asked twice at
    // once.
    std::optional<title_task::InFlightKey> key = title_task::InFlightKey::claim(handler.in_flight, agent->name());
    if (!key) return;
    // Off the runtime there is nowhere to run the task; the key goes with it.
    if (!async::on_runtime_thread()) return;
    // The key moves into the task, so the claim lasts as long as the task does. `session` is
    // copied as a shared pointer and stays valid even if the agent goes away meanwhile.
    title_task::TitleTask task{std::move(titler), session, std::move(*key), agent->context()};
    async::spawn(title_task::run(std::move(task)), "session title");
}

// Fills the same `session-title` service as `model_row`, so `on_user_message` works with either
// titler unchanged.
std::shared_ptr<plexus::Plugin> first_prompt_row() {
    return policy::make_row({"session-title-first-prompt", "name a session after its first prompt, with no model call",
                             {}, {}, {"session-title"}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return title_rows_detail::mount_first_prompt(std::move(ctx), config);
                            });
}

// The lambda captures `clock` by reference, so the caller's clock must outlive the returned plugin
// and its mounts.
std::shared_ptr<plexus::Plugin> model_row(Clock& clock) {
    return policy::make_row({"session-title-model",
                             "name a session by asking a model about its first prompt (the utility model, else the "
                             "conversation's)",
                             {}, {"llm-utility", "models"}, {"session-title"}},
                            [&clock](plexus::Context ctx, const plexus::RowConfig& config) {
                                return title_rows_detail::mount_model(std::move(ctx), config, clock);
                            });
}

// Only starts titles and provides no service itself; the titler comes from one of the other two
// rows.
std::shared_ptr<plexus::Plugin> on_first_prompt_row() {
    return policy::make_row({"session-title-on-first-prompt",
                             "when the first prompt lands, ask for a title in the background and log it", {},
                             {"session-title", "agents"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return title_rows_detail::mount_on_first_prompt(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::session_title

#pragma GCC diagnostic pop
