// Listing installed skills and expanding named ones.
#include "harness/skills/skills_command.hpp"

#include "base/text.hpp"
#include "harness/agent.hpp"
#include "harness/skills/registry_command.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::harness::skills_command {

namespace skills_command_detail {

using i18n::TextMsgId;

// Serves `/skills`: blank input returns a listing, and other input is expanded into a record and
// queued for the agent. Both run entries share one path, since the plain one forwards with no
// images. The listing puts the skills first, then the scan directories and the diagnostics when
// there are some. Callers that want the record itself use expand, which neither lists nor queues.
std::string tr(TextMsgId id) { return i18n::tr_text(i18n::TextMsg(id)).into_string(); }

class SkillsCommand final : public skills::RegistryCommand {
public:
    SkillsCommand(skills::SharedSkillRegistry registry, capabilities::skills::SkillCommandRunner runner)
        : RegistryCommand(std::move(registry)), runner_(std::move(runner)) {}

    HarnessCommandSpec spec() const override {
        HarnessCommandSpec spec;
        spec.name = "skills";
        spec.description = tr(TextMsgId::WhichSkillsAreInstalled);
        spec.usage = tr(TextMsgId::NameWhatToTell);
        spec.skill_flag = true;
        return spec;
    }

    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        co_return co_await run_with_images(std::move(agent), std::move(input), {});
    }

    async::Task<CommandResult> run_with_images(AgentRef agent, std::string input,
                                               std::vector<kernel::ImageContent> images) override {
        // This test comes before the one for an agent, so listing works without one. A listing
        // queues no message that could carry images, so images with blank input are refused and
        // not silently dropped.
        if (quorvel::text::is_blank(input)) {
            if (!images.empty()) co_return Error(ErrorKind::invalid_data, std::string(kNoImagesText));
            co_return listing(*registry_);
        }
        if (!agent) co_return Error(ErrorKind::not_found, "no agent to give the skills to");
        // The expansion takes the registry by reference, and the command with its own handle could
        // be destroyed during the wait. This copy lives in the coroutine, and no member is read
        // after the wait.
        const skills::SharedSkillRegistry registry = registry_;  // held while the expansion runs
        auto expanding = skills::expand_skill_arguments(*registry, skills::RenderFor{agent->session()->id(), runner_},
                                                        std::move(input));
        Result<skills::SkillInput> expanded = co_await std::move(expanding);
        if (!expanded) co_return std::move(expanded).error();
        // Copied out now because the record is moved away before the return.
        std::string status = expanded->status;
        // The expansion leaves the images empty; those the person attached are added here so that
        // they travel with the echo line.
        expanded->images = std::move(images);
        skills::submit_skill_input(*agent, std::move(*expanded));
        co_return status;
    }

    bool accepts_images() const override { return true; }

private:
    capabilities::skills::SkillCommandRunner runner_;
};

}  // namespace skills_command_detail

std::string listing(const skills::SkillRegistry& registry) {
    using skills_command_detail::tr;
    using i18n::TextMsgId;
    std::string entries;
    // There is no test of user_invocable here, so a skill listed by this command is not
    // necessarily one a person can run.
    for (const skills::SkillHandle& skill : skills::registry::all_skills(registry)) {
        if (!entries.empty()) entries += "\n";
        entries += skill->name + " · " + skill->description + "\n  " + skill->file.string();
    }
    // An empty registry does not end the listing: directories and diagnostics still follow, which
    // helps to see why nothing was loaded.
    std::string out = entries.empty() ? tr(TextMsgId::NoSkillsInstalled) : entries;
    const auto dirs = skills::registry::configured_dirs(registry);
    if (!dirs.empty()) {
        out += "\n\n" + tr(TextMsgId::SkillScanDirectories);
        for (const auto& dir : dirs) out += "\n  " + dir.string();
    }
    const auto diagnostics = skills::registry::diagnostics(registry);
    if (!diagnostics.empty()) {
        out += "\n\n" + tr(TextMsgId::SkillLoadingDiagnostics);
        for (const auto& d : diagnostics) out += "\n  " + d.path.string() + "\n    " + d.message;
    }
    return out;
}

async::Task<Result<std::optional<skills::SkillInput>>> expand(skills::SharedSkillRegistry registry,
                                                              skills::RenderFor render, std::string arguments) {
    // An empty optional is a success that means there was nothing to expand; callers must tell it
    // apart from an error and from a record.
    if (quorvel::text::is_blank(arguments)) co_return std::optional<skills::SkillInput>();
    // The registry came in as a shared handle by value, so this coroutine keeps it alive while the
    // expansion uses it by reference.
    auto expanding = skills::expand_skill_arguments(*registry, std::move(render), std::move(arguments));
    Result<skills::SkillInput> expanded = co_await std::move(expanding);
    if (!expanded) co_return std::move(expanded).error();
    co_return std::optional<skills::SkillInput>(std::move(*expanded));
}

CommandHandle make(skills::SharedSkillRegistry registry, capabilities::skills::SkillCommandRunner runner) {
    return std::make_shared<skills_command_detail::SkillsCommand>(std::move(registry), std::move(runner));
}

}  // namespace quorvel::harness::skills_command
