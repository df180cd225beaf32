// The session launch: seed, configuration, overrides, resume, launch options, runtime, headless run.
#include "cli/session_launch.hpp"

#include <cstdio>
#include <fstream>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cli/launch/launch_runtime.hpp"
#include "cli/launch_options.hpp"
#include "cli/launch_session.hpp"
#include "cli/resume_resolution.hpp"
#include "cli/seed_config.hpp"
#include "cli/startup_config.hpp"
#include "config/home.hpp"
#include "config/load_config.hpp"
#include "config/network_settings.hpp"
#include "config/product_dirs.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::cli {

namespace {

// Turns a parsed command line into one headless session and yields its exit status. Each step
// feeds the next: prompt text, seeded file, loaded configuration, overrides, resume choice, launch
// options, runtime and finally the session. The cheap checks come early, so a bad prompt file, an
// absent prompt or a follow-up request ends the launch before a session is resolved or a runtime
// started. Messages go to standard error, while later failures travel back as an Error for the
// caller to report.
constexpr std::size_t kFollowUpSpecLimit = 131'072;

void say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The steady clock never runs backwards, so a change of the system time during start-up cannot
// distort a duration.
long long millis_since(StartInstant since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Call it right after the stage ends, as both times run up to now: a stage that begins 40 ms into
// the process and takes 15 ms logs elapsed_ms 15 and total_ms 55.
void log_stage(std::string_view stage, StartInstant stage_start, StartInstant process_start) {
    QV_INFO("quorvel::startup", "startup stage completed", {"stage", stage}, {"elapsed_ms", millis_since(stage_start)},
            {"total_ms", millis_since(process_start)});
}

}  // namespace

// When both are given, `-p` wins and the file is not opened. Presence decides, not content: a
// prompt that is given but empty is still a headless launch.
Result<std::optional<std::string>> headless_prompt(const Cli& cli) {
    if (cli.prompt) return std::optional<std::string>(*cli.prompt);
    if (!cli.prompt_file) return std::optional<std::string>();
    Result<std::string> text = read_utf8_file(*cli.prompt_file);
    if (!text) {
        return Error(ErrorKind::invalid_input,
                     "failed to read --prompt-file " + cli.prompt_file->string() + ": " + text.error().to_string());
    }
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> read_follow_up_spec(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errno_error(errno, "cannot open follow-up specification");
    // Asking for one byte more than the limit exposes an oversized file without reading it whole:
    // 131072 bytes pass, anything longer yields 131073 and is refused. A shorter file sets the
    // stream's fail bit at its end, so the byte count is used and not the stream state.
    std::string bytes(kFollowUpSpecLimit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Size is judged before encoding, since the cut may split a multi-byte character and a file
    // that is merely too long would be reported as invalid UTF-8.
    if (bytes.size() > kFollowUpSpecLimit) return Error(ErrorKind::invalid_input, "follow-up specification exceeds 128 KiB");
    if (!utf8::is_valid(bytes)) {
        return Error(ErrorKind::invalid_data, "invalid UTF-8").context("follow-up specification must be UTF-8");
    }
    return bytes;
}

// `cli` is a reference used across suspensions, so the caller must keep it alive until the task
// finishes. `input` is held by value in the coroutine frame, which lets its prompts be moved out.
async::Task<Result<int>> launch_from_command_line(const Cli& cli, SessionLaunchInput input) {
    // Read first: a prompt file that cannot be read must not cost a runtime or hold a session.
    Result<std::optional<std::string>> prompt = headless_prompt(cli);
    // Reported here because the status must be 2; a returned Error would leave the choice of
    // status to the caller.
    if (!prompt) {
        say("error: " + prompt.error().to_string() + "\n");
        co_return 2;
    }
    const EnvSnapshot& env = process_env();

    // load_startup_config chooses its path the same way, so the seed lands where the next step
    // reads. A file named by --config must exist after seeding; the home default may stay missing.
    const std::filesystem::path config_path = cli.config ? *cli.config : config::config_path();
    std::string seed_notes;
    Result<void> seeded = apply_seed_config(config_path, cli.config.has_value(),
                                            seed_config_source(cli.seed_config, env), seed_notes);
    // Printed before the result is tested, so the notes also appear when seeding fails.
    say(seed_notes);
    if (!seeded) co_return std::move(seeded).error();

    const StartInstant load_start = std::chrono::steady_clock::now();
    StartupConfig loaded = load_startup_config(cli.config);
    say(loaded.warnings);
    config::Config& configuration = loaded.config;
    log_stage("config_load", load_start, input.start);
    config::system_proxy::apply_proxy_config(configuration.network.proxy);

    if (configuration.language) {
        i18n::set_ui_language(config::effective_ui_language(configuration, input.early_language));
    }
    i18n::set_brand_names(configuration.ui.brand_name, configuration.ui.oauth_provider_name);
    config::product_dirs(env).publish_display_names();

    // Changes the configuration in place and so must precede build_launch_options, which reads it.
    apply_cli_overrides(configuration, cli.provider, cli.model);
    const std::filesystem::path working_dir = resolve_project_dir(cli.dir);
    // Tests the optional inside the Result, which is known to be good by now. Seeding and loading
    // have already run, so an interactive start still shows their warnings before it ends with
    // status 1.
    if (!*prompt) {
        say(kInteractiveNotBuilt);
        co_return 1;
    }

    // Follow-up instructions need the runtime's follow-up store, which this build does not have:
    // the file is still checked first, so its own faults are named.
    if (cli.follow_up_new_file) {
        Result<std::string> spec = read_follow_up_spec(*cli.follow_up_new_file);
        if (!spec) co_return std::move(spec).error();
    }
    if (cli.follow_up || cli.follow_up_new_file) {
        co_return Error(ErrorKind::other, "follow-up instructions are not part of this build yet");
    }

    const config::ProductDirs dirs = config::product_dirs(env);
    Result<ResumeChoice> resumed = resolve_resume_in(input.resume, working_dir, dirs.user_data_dir, dirs.project_dir_name);
    if (!resumed) co_return std::move(resumed).error();
    if (resumed->switch_notice) say(*resumed->switch_notice + "\n");

    // Takes the folder from the resume choice, not the one resolved from --dir, because the two
    // can differ.
    LaunchOptions options = build_launch_options(configuration, resumed->working_dir, cli.provider,
                                                 cli.dangerously_skip_permissions, /*headless=*/true, env);
    // Has to be set before the settings are copied into the request below.
    options.settings.config_file = config_path;
    options.system_prompt = std::move(input.system_prompt);
    options.append_system_prompt = std::move(input.append_system_prompt);

    const StartInstant runtime_start = std::chrono::steady_clock::now();
    LaunchRequest request;
    request.session_id = resumed->session_id;
    request.settings = options.settings;
    request.ephemeral = cli.ephemeral;
    request.no_tools = cli.no_tools;
    request.fork_if_busy = true;
    request.prompt_overrides = {options.system_prompt, options.append_system_prompt};
    Result<PreparedLaunch> prepared = co_await prepare_launch_runtime(std::move(request));
    if (!prepared) co_return std::move(prepared).error();
    log_stage("runtime_start", runtime_start, input.start);

    // `**prompt` opens the Result and then the optional, both tested above. An ephemeral launch
    // passes on no session id, even if the prepared runtime has one.
    HeadlessLaunch launch{std::move(prepared->runtime),
                          std::move(**prompt),
                          launch_provider_name(options.settings),
                          options.settings.model ? options.settings.model->model : std::string(),
                          cli.ephemeral ? std::nullopt : prepared->session_id,
                          cli.output_format,
                          cli.verbose,
                          cli.dangerously_skip_permissions,
                          input.administrator};
    Result<int> status = co_await launch_session(std::move(launch));
    co_return status;
}

}  // namespace quorvel::cli
