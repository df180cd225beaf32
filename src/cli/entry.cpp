// Process start: early completion scan, QUORVEL_HOME default, then the main thread and runtime.
#include "cli/entry.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "base/env_capture.hpp"
#include "cli/build_info.hpp"
#include "cli/cli.hpp"
#include "cli/completion.hpp"
#include "cli/early_scan.hpp"
#include "cli/home_default.hpp"
#include "cli/interface_texts.hpp"
#include "cli/launch_rules.hpp"
#include "cli/parser.hpp"
#include "cli/root_command.hpp"
#include "cli/standard_streams.hpp"
#include "cli/startup.hpp"

namespace quorvel::cli {

namespace {

struct MainThreadState {
    const std::function<int()>* body;
    int status = 0;
};

void report_panic(const char* what) {
    std::fprintf(stderr, "thread 'quorvel-main' panicked: %s\n", what);
    std::fflush(stderr);
}

void* main_thread_body(void* raw) {
    auto* state = static_cast<MainThreadState*>(raw);
    pthread_setname_np(pthread_self(), "quorvel-main");
    try {
        state->status = (*state->body)();
    } catch (const std::exception& e) {
        report_panic(e.what());
        state->status = kPanicExitStatus;
    } catch (...) {
        report_panic("unknown exception");
        state->status = kPanicExitStatus;
    }
    return nullptr;
}

// Takes the process's environment snapshot with QUORVEL_HOME set when it is unset, empty or
// blank. The default lives in the snapshot: children get their environment from it.
void capture_env_with_home_default() {
    std::optional<std::string> value = quorvel_home_default(EnvSnapshot::capture().vars(), account_home_dir());
    EnvSnapshot::Overrides overrides;
    if (value) overrides["QUORVEL_HOME"] = *value;
    capture_process_env(overrides);
}

}  // namespace

CommandSpec completion_command() {
    CommandSpec root = root_command();
    CommandSpec out;
    out.name = std::string(kProgramName);
    out.version = root.version;
    out.about = root.about;
    out.args = root.args;
    out.groups = root.groups;
    out.path = root.path;
    for (const CommandSpec& sub : root.subcommands)
        if (!sub.hidden) out.subcommands.push_back(sub);
    return out;
}

bool print_completion_script(CompletionShell shell) {
    std::optional<std::string> script = completion_script(completion_command(), shell_name(shell), kProgramName);
    if (!script) return false;
    bool written = std::fwrite(script->data(), 1, script->size(), stdout) == script->size();
    if (std::fflush(stdout) == 0 && written) return true;
    std::fprintf(stderr, "quorvel: cannot write to standard output: %s\n", std::strerror(errno));
    return false;
}

std::optional<int> answer_before_start(const std::vector<std::string>& args) {
    if (asks_for_help(args)) {
        // Help speaks the interface language; a successful parse (no help after all) is dropped.
        apply_interface_texts(early_language(args));
        CommandSpec root = root_command();
        localize_help(root);
        Result<Matches, ParseError> localized = parse(root, args);
        if (!localized) return print_parse_error(localized.error());
    }
    Result<Cli, ParseError> parsed = parse_cli(args);
    if (!parsed) return print_parse_error(parsed.error());
    // Options the early scan does not know before `completion` leave it to the full start (the
    // parse there finds the subcommand).
    if (!early_scan_finds_completion(args) || !parsed->command) return std::nullopt;
    if (const auto* completion = std::get_if<CompletionCommand>(&parsed->command->value))
        return print_completion_script(completion->shell) ? 0 : kWriteFailureStatus;
    return std::nullopt;
}

std::unique_ptr<async::Runtime> build_runtime() {
    async::RuntimeOptions options;
    options.worker_stack_bytes = kWorkerStackBytes;
    try {
        return std::make_unique<async::Runtime>(options);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("failed to build the async runtime: ") + e.what());
    }
}

int run_main_thread(StartInstant start, std::vector<std::string> args) {
    std::unique_ptr<async::Runtime> runtime = build_runtime();
    int status = runtime->block_on(startup_phase(start, std::move(args)));
    runtime->shutdown();
    return status;
}

int run_on_main_thread(const std::function<int()>& body) {
    MainThreadState state{&body};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kMainThreadStackBytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, main_thread_body, &state);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        report_panic(("failed to spawn quorvel main thread: " + std::string(std::strerror(rc))).c_str());
        return kPanicExitStatus;
    }
    pthread_join(thread, nullptr);
    return state.status;
}

int entry_main(int argc, char** argv) {
    StartInstant start = std::chrono::steady_clock::now();
    // Before any file is opened: a closed standard output must not hand its number to the log.
    guard_standard_descriptors();
    ignore_broken_pipe_signal();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    // Terminals here already speak UTF-8: there is no console code page to switch.
    capture_env_with_home_default();
    // Answered before anything else starts: no runtime, logging or home directory.
    if (std::optional<int> status = answer_before_start(args)) return *status;

    std::function<int()> body = [start, &args] { return run_main_thread(start, std::move(args)); };
    int status = run_on_main_thread(body);
    std::fflush(stdout);
    return status;
}

}  // namespace quorvel::cli
