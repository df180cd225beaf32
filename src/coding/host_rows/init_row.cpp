// `init`: reads the custom prompt anew on every call, then puts the request before the agent.
#include "coding/host_rows/init_row.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/world/world_error.hpp"
#include "coding/host_rows/coding_command.hpp"
#include "harness/commands.hpp"
#include "coding/host_rows/init_prompt.hpp"
#include "config/config.hpp"
#include "config/utf8_error_text.hpp"
#include "harness/plugins/policy_rows.hpp"

namespace quorvel::coding::host_rows {

namespace init_row_detail {

namespace fs = std::filesystem;

// Turns `/init` into a request queued for the agent. `run` asks `init_request_text` for the text,
// which picks the built-in prompt by language, loads the configuration and, if that names a prompt
// file, resolves the path here and reads it under size and encoding checks. The `InitBinding` held
// by the command is the one input kept between calls. A custom file that cannot be used yields an
// error, not the built-in text alone, and then nothing is queued.
fs::path resolve_custom_path(const std::string& raw, const InitBinding& binding) {
    const fs::path path(raw);
    if (path.is_absolute()) return path;
    // Without a known home a bare `~` stays a relative path and is not joined to the
    // configuration's directory, unlike `~/x`, which then falls through to the join below.
    if (raw == "~") return binding.home.value_or(fs::path("~"));
    if ((raw.starts_with("~/") || raw.starts_with("~\\")) && binding.home) return *binding.home / raw.substr(2);
    // A relative path counts from the configuration file's directory: `prompts/init.md` beside
    // `/etc/q/conf` gives `/etc/q/prompts/init.md`. A configuration path with no directory part
    // has an empty parent, hence the `.`.
    fs::path dir = binding.config_file ? binding.config_file->parent_path() : fs::path();
    if (dir.empty()) dir = ".";
    return dir / path;
}

Error init_failure(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

// Returns the trimmed text or an error that names the path. The file is opened once, and both the
// size query and the reads use that descriptor, so they concern the same file even if the path is
// replaced meanwhile.
Result<std::string> read_custom_prompt(const fs::path& path) {
    const std::string shown = path.string();
    auto read_error = [&](int code) {
        return init_failure("failed to read custom /init prompt " + shown + ": " + capabilities::world::os_error_text(code));
    };
    auto too_large = [&](std::uint64_t length) {
        return init_failure("custom /init prompt is too large: " + shown + " is " + std::to_string(length) +
                            " bytes; maximum is " + std::to_string(kInitPromptLimit) + " bytes");
    };
    // Without O_NONBLOCK a FIFO named as the prompt would hold the command until someone writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return read_error(errno);
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return init_failure("failed to inspect custom /init prompt " + shown + ": " + capabilities::world::os_error_text(errno));
    // An early way out that saves reading a large file. The size can be 0 for a pipe, or outdated
    // if the file grows, so the count after the loop decides.
    if (static_cast<std::uint64_t>(st.st_size) > kInitPromptLimit) return too_large(static_cast<std::uint64_t>(st.st_size));
    // One byte more than the limit tells a full file from an oversized one: 65536 bytes pass,
    // while 65537 or more fill the buffer and are refused. In that case the error reports 65537,
    // however long the input is.
    std::string bytes(kInitPromptLimit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal has failed with nothing transferred, so it is repeated at
        // the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_error(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (got > kInitPromptLimit) return too_large(got);
    if (!utf8::is_valid(bytes))
        return init_failure("custom /init prompt must be UTF-8 (" + shown + "): " + config::utf8_error_text(bytes));
    const std::string_view trimmed = quorvel::text::trim(bytes);
    if (trimmed.empty()) return init_failure("custom /init prompt is empty: " + shown);
    return std::string(trimmed);
}

class InitCommand final : public CodingCommand {
public:
    explicit InitCommand(InitBinding binding) : CodingCommand(kInitTexts), binding_(std::move(binding)) {}

    async::Task<harness::CommandResult> run(harness::AgentRef agent, std::string) override {
        // The text is built before the agent is checked, so a bad custom file is reported even
        // when there is no agent.
        Result<std::string> request = init_request_text(binding_);
        if (!request) co_return std::move(request).error();
        if (!agent) co_return Error(ErrorKind::invalid_input, "no agent to hand the request to");
        // The person's message is just `/init`; the long request travels beside it as a delivery
        // with the `Reminder` origin.
        harness::agent::queue_with_context(
            *agent,
            harness::Delivery{std::move(*request), kernel::session::InjectionOrigin::simple(
                                                       kernel::session::InjectionOrigin::Kind::Reminder)},
            harness::InboxMessage{"/init", {}, {}, {}, harness::FromPerson{}});
        co_return std::string(binding_.chinese ? "正在读这个仓库,准备写它的说明文件。"
                                               : "Reading the repository to write its instruction file.");
    }

private:
    InitBinding binding_;
};

plexus::Async<Result<void>> mount(plexus::Context ctx, InitBinding binding) {
    co_return harness::commands::register_command(ctx, init_command(std::move(binding)));
}

}  // namespace init_row_detail

Result<std::string> init_request_text(const InitBinding& binding) {
    const std::string_view builtin = binding.chinese ? kInitPromptZh : kInitPromptEn;
    std::optional<std::string> custom;
    if (binding.config_file) {
        // A configuration that cannot be loaded has no custom prompt; its error is not this command's.
        if (Result<config::Config> loaded = config::Config::load(*binding.config_file); loaded)
            custom = loaded->init_prompt_file;
    }
    if (!custom) return std::string(builtin);
    Result<std::string> text = init_row_detail::read_custom_prompt(init_row_detail::resolve_custom_path(*custom, binding));
    if (!text) return std::move(text).error();
    // The custom text is added after the built-in rules and does not replace them.
    return std::string(builtin) + "\n\n=== CUSTOM /init REQUIREMENTS ===\n" + *text;
}

harness::CommandHandle init_command(InitBinding binding) {
    return std::make_shared<init_row_detail::InitCommand>(std::move(binding));
}

std::shared_ptr<plexus::Plugin> init_row(InitBinding binding) {
    return harness::policy::make_row({"init", kInitRowDescription, {}, {"commands"}, {}},
                                     [binding = std::move(binding)](plexus::Context ctx, const plexus::RowConfig&) {
                                         return init_row_detail::mount(std::move(ctx), binding);
                                     });
}

}  // namespace quorvel::coding::host_rows
