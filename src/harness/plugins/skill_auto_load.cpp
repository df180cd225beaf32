// The automatic skill selection handler on the pre-step chain.
#include "harness/plugins/skill_auto_load.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "capabilities/skills/expand_skill.hpp"
#include "harness/agent.hpp"
#include "harness/session.hpp"
#include "harness/skills/auto_load/prompt.hpp"
#include "harness/skills/auto_load/select.hpp"
#include "plexus/scope.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::skill_auto_load {

namespace auto_load_detail {

namespace al = skills::auto_load;
using kernel::session::InjectionOrigin;

// The log target that log_decision tests and writes under, and that the warning and the notice
// below use as well.
constexpr std::string_view kTarget = "quorvel_skills";
constexpr std::string_view kMessage = "automatic skill selection";

// `skill` and `bytes` become fields only when they are present, so a prompt refused before a skill
// was chosen logs just the turn, the outcome and the reason.
void log_decision(std::uint64_t turn, std::string_view outcome, const skills::Skill* skill,
                  std::optional<std::size_t> bytes, std::string_view reason) {
    // Tested first so that no field list is built when nobody listens at info level.
    if (!log::enabled(log::Level::info, kTarget)) return;
    std::vector<log::Field> fields{{"turn", turn}, {"outcome", outcome}};
    if (skill) fields.emplace_back("skill", skill->name);
    if (bytes) fields.emplace_back("bytes", *bytes);
    fields.emplace_back("reason", reason);
    log::write(log::Level::info, kTarget, kMessage, fields);
}

void log_skipped(std::uint64_t turn, al::Reason reason, const skills::Skill* skill = nullptr) {
    log_decision(turn, "skipped", skill, std::nullopt, al::reason_code(reason));
}

// An empty needle is found in every haystack, the empty one included.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The text of a logged event that could hold a skill's body.
std::string_view event_text(const SessionEvent& event) {
    namespace ev = kernel::session::ev;
    if (const auto* e = std::get_if<ev::Injected>(&event)) return e->text;
    if (const auto* e = std::get_if<ev::UserMessage>(&event)) return e->text;
    if (const auto* e = std::get_if<ev::ToolResultLogged>(&event)) return e->content;
    if (const auto* e = std::get_if<ev::AssistantMessage>(&event)) return e->text;
    if (const auto* e = std::get_if<ev::Compacted>(&event)) return e->summary;
    // Other kinds of event give an empty view, in which no non-empty needle is found.
    return {};
}

// The step's input and its queued injections are searched for the whole injection only. The log is
// also searched for the bare rendered body, so a skill that reached the session in another
// wrapping counts as loaded too.
bool already_loaded(const PreStepChain& step, const Session& session, std::string_view injection,
                    std::string_view rendered) {
    if (step.input && contains(step.input->text, injection)) return true;
    for (const Delivery& d : step.injections)
        if (contains(d.text, injection)) return true;
    bool found = false;
    session::for_each_event(session, [&](const LogRecord& record) {
        // The walk goes on after a match, so without this return a later record would set `found`
        // back to false.
        if (found) return;
        const std::string_view text = event_text(record.event);
        found = contains(text, injection) || contains(text, rendered);
    });
    return found;
}

// None when there is no model service or no backend behind it; context_budget takes the empty
// value and settles the budget for that case.
std::optional<std::uint32_t> model_window(const plexus::Context& ctx) {
    auto llm = plexus::service::lookup<plexus::seams::Llm>(ctx);
    if (!llm || !llm->backend()) return std::nullopt;
    return llm->backend()->context_window();
}

// Appends the injection when the step qualifies; logs every decision that gets past step 1.
void select(const skills::SkillRegistry& registry, const plexus::Context& row, PreStepChain& step) {
    // Later steps of a turn and refused steps leave here without a log line.
    if (step.step != 1 || step.refusal) return;
    const std::uint64_t turn = step.turn;
    // Sees only what handlers earlier in the chain have queued; a skill that a later handler adds
    // does not stop the selection.
    const bool explicit_skill = std::any_of(step.injections.begin(), step.injections.end(), [](const Delivery& d) {
        return d.origin.kind == InjectionOrigin::Kind::Skill;
    });
    if (explicit_skill) return log_skipped(turn, al::Reason::ExplicitSkill);
    // A step without input, or with input that is not from a person, also ends silently, as does a
    // missing agent further down.
    if (!step.input || !std::holds_alternative<FromPerson>(step.input->sender)) return;
    const std::string_view prompt = step.input->text;
    // The limit applies to the raw text in bytes, before cleaning; a prompt of exactly the limit
    // passes.
    if (prompt.size() > al::kPromptLimit) return log_skipped(turn, al::Reason::PromptBudget);
    if (auto refused = al::judge_prompt(al::clean_prompt(prompt))) return log_skipped(turn, *refused);

    auto chosen = al::choose_skill(registry);
    if (const auto* reason = std::get_if<al::Reason>(&chosen)) return log_skipped(turn, *reason);
    const skills::SkillHandle skill = std::get<skills::SkillHandle>(std::move(chosen));

    const plexus::Context ctx = plexus::context::current_or(row);
    const AgentRef agent = agent::lookup_realm_agent(ctx);
    if (!agent) return;
    if (auto problem = al::body_problem(*skill)) return log_skipped(turn, *problem, skill.get());
    // Embedded commands never run here: such bodies were refused above.
    const std::string rendered = capabilities::skills::expand_skill(*skill, "", agent->session()->id());
    // Two limits apply in turn: a fixed one on the rendered body, then one that depends on the
    // model's window, on the injection with its surrounding text.
    if (rendered.size() > al::kRenderedBodyLimit) return log_skipped(turn, al::Reason::BodyBudget, skill.get());

    std::string injection = al::injection_text(skill->name, rendered);
    if (injection.size() > al::context_budget(model_window(ctx)))
        return log_skipped(turn, al::Reason::ContextBudget, skill.get());
    if (already_loaded(step, *agent->session(), injection, rendered))
        return log_skipped(turn, al::Reason::AlreadyLoaded, skill.get());

    // Taken before the move on the next line, after which the string's length can no longer be
    // relied on.
    const std::size_t bytes = injection.size();
    step.injections.push_back(Delivery{std::move(injection), InjectionOrigin::skill(skill->name)});
    log_decision(turn, "loaded", skill.get(), bytes, al::reason_code(al::Reason::DebuggingTask));
}

// Selection edits the step in place before the rest of the chain runs, so the handlers after this
// one see the added injection.
class AutoLoadHandler final : public plexus::ChainHandler<PreStepChain> {
public:
    AutoLoadHandler(skills::SharedSkillRegistry registry, plexus::Context row)
        : registry_(std::move(registry)), row_(std::move(row)) {}

    plexus::Async<PreStepChain> call(PreStepChain step, plexus::Next<PreStepChain> next) override {
        try {
            select(*registry_, row_, step);
        } catch (const std::exception& e) {
            // A selection that breaks leaves the step as it would be without it.
            QV_WARN(kTarget, "automatic skill selection failed", {"error", e.what()});
        }
        // Kept outside the try block, so an error from a later handler reaches the caller and is
        // not logged as a failed selection.
        co_return co_await plexus::event::run_next(std::move(next), std::move(step));
    }

private:
    skills::SharedSkillRegistry registry_;
    plexus::Context row_;
};

}  // namespace auto_load_detail

// The registry must not be null, because each call dereferences it unchecked.
std::shared_ptr<plexus::ChainHandler<PreStepChain>> handler(skills::SharedSkillRegistry registry, plexus::Context row) {
    return std::make_shared<auto_load_detail::AutoLoadHandler>(std::move(registry), std::move(row));
}

void install(const plexus::Context& row, skills::SharedSkillRegistry registry, bool auto_load) {
    if (!auto_load) {
        QV_INFO(auto_load_detail::kTarget, auto_load_detail::kMessage, {"outcome", "disabled"},
                {"reason", "configured_off"});
        return;
    }
    // The row serves twice: as the context the subscription is made on and as the handler's
    // fallback context.
    plexus::event::subscribe_chain<PreStepChain>(row, handler(std::move(registry), row), plexus::Priority::normal);
}

}  // namespace quorvel::harness::skill_auto_load
