// The model call of a turn: stream deadlines, checkpoints, reasoning-loop regeneration, error records and the dump.
#include "harness/plugins/agent_request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/log_filter.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "captured_log.hpp"
#include "fixture.hpp"
#include "harness/plugins/request_assembly.hpp"
#include "harness/toolbox.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using kernel::StopReason;
using Kinds = std::vector<std::string>;
using std::chrono::milliseconds;

// One product root with a scripted provider and the agent-loop driver.
struct Rig {
    // Members are destroyed in reverse order of declaration, so the tickets, the driver and the
    // provider go before the root and the application they were registered with. Keep the
    // application first, since the root is taken from it during initialisation.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::shared_ptr<Toolbox> toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{},
                                                                 nullptr, nullptr);
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<TurnDriver> driver;

    // Every record as it was committed, by session.
    std::shared_ptr<std::map<std::string, std::vector<LogRecord>>> published =
        std::make_shared<std::map<std::string, std::vector<LogRecord>>>();
    plexus::LedgerTickets tickets;

    // The tool, model and agent services are filled in before the driver is built, and the commit
    // handler is registered before a turn can commit anything. Checks are EXPECT rather than
    // ASSERT because a fatal assertion returns without a value and does not compile in a
    // constructor.
    Rig(std::vector<Script> scripts, LoopRow row = {}) {
        EXPECT_TRUE(plexus::service::fill<seams::Agents>(root, registry));
        // The handler holds its own shared pointer to the map and copies event, sequence number
        // and time, so a record stays readable in published even after the session log has dropped
        // it.
        tickets.push(plexus::event::on<EventCommitted>(root, [p = published](const EventCommitted& e) {
            (*p)[e.session_id].push_back(LogRecord{e.event, e.seq, e.ts});
        }));
        provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        // Overwrites whatever working directory the caller put in the row, so cases may set the
        // other fields freely.
        row.working_dir = "/work";
        auto built = agent_loop::build_driver(root, row);
        EXPECT_TRUE(plexus::service::fill<seams::AgentLoop>(root, std::static_pointer_cast<TurnDriver>(built)));
        // The driver is read back through the service lookup instead of being kept from
        // build_driver, so turns run on the one that the rest of the product would resolve.
        driver = plexus::service::lookup<seams::AgentLoop>(root);
    }
    // Blocks until the agent exists. On failure it records a test failure and returns null, which
    // the tests here dereference without a check, so a crash right after that message points to
    // creation.
    AgentRef make(std::string name) {
        AgentSpec spec;
        spec.session_id = std::move(name);
        auto created = run_async(agent::create(std::move(spec), registry, root));
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }
    // The message is queued before the turn starts, because run_turn receives only the agent and
    // no text. The call blocks until the turn has ended, so the log and the published records can
    // be inspected straight afterwards, and a second call simply runs the next turn.
    TurnOutcome turn(async::Runtime& rt, const AgentRef& a, std::string text = "hi") {
        agent::send(*a, std::move(text));
        return rt.block_on(driver->run_turn(a));
    }
};

// The kinds committed by the model call: after the request header, before the reply is committed.
// The kinds committed inside each request, streamed pieces included (they are live only: the
// log keeps them only until their reply is committed).
Kinds request_kinds(const std::vector<LogRecord>& published) {
    // Collection is switched on by a request header and off by the first record that closes the
    // reply. The header, chunk, checkpoint, assistant_message, usage sequence therefore gives
    // chunk, checkpoint. A later header switches it on again, so the kinds of several requests end
    // up in one flat list.
    Kinds out;
    bool in = false;
    for (const LogRecord& r : published) {
        std::string kind(kernel::session::event_kind_tag(r.event));
        if (kind == "request_header") {
            in = true;
            continue;
        }
        // Tested before the push, so the closing record itself is left out. Notices and discarded
        // reasoning are not closing kinds and stay in the list.
        if (kind == "step_end" || kind == "turn_end" || kind == "assistant_message" || kind == "usage") in = false;
        if (in) out.push_back(kind);
    }
    return out;
}

// Copies the records of one event type in log order. It reads the session log, not the published
// map, so streamed pieces that the log has already dropped cannot be found this way; use
// request_kinds for those.
template <typename E>
std::vector<E> events_of(const AgentRef& a) {
    std::vector<E> out;
    for (const LogRecord& r : session::log_events(*a->session()))
        if (const auto* e = std::get_if<E>(&r.event)) out.push_back(*e);
    return out;
}

class AgentRequestTest : public ::testing::Test {
protected:
    // The framework constructs a new fixture for each test, so tests do not share a runtime.
    async::Runtime rt{async::RuntimeOptions{2}};
};

// Sets the flag that the other scripts leave false. The deadline tests depend on the stream
// staying open after its last event, so that a timer and not the end of the stream finishes the
// attempt.
Script hanging(std::vector<StreamEvent> events) { return Script{std::move(events), true, {}}; }

// Two budgets are in play: one runs until the first content arrives, the other covers the silence
// after content. The phase in the message shows which one expired, and the case values differ
// enough that the wrong budget would also give the wrong number of milliseconds.
TEST_F(AgentRequestTest, StreamDeadlinesFailTheAttemptWithThePhase) {
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        std::uint64_t first_ms, idle_ms;
        std::string message;
        // Silence before or after plain text can be retried, but once a fragment of a tool call
        // has been streamed the same timeout is no longer retryable.
        bool retryable;
        bool saw_tool_stream;
        // None means that the error must carry no partial reply at all, which is also expected
        // when only a tool-call fragment arrived.
        std::optional<std::string> partial_text;
    };
    const std::vector<Case> cases = {
        {"nothing sent", {}, 1000, 0, "stream idle timeout (first_content): no content for 1000ms", true, false, {}},
        {"silence after text", {pev::Text{"half"}}, 1000, 300, "stream idle timeout (stream_idle): no content for 300ms",
         true, false, "half"},
        // usage and ids are not content: the first-content budget still applies
        {"usage is not content", {pev::Usage{{5, 1, 0}}, pev::ResponseId{"r"}}, 300, 5000,
         "stream idle timeout (first_content): no content for 300ms", true, false, {}},
        {"silence inside a tool call", {pev::ToolCallDelta{"{\"a\":", std::string("c1"), std::string("t"), 0}}, 1000, 300,
         "stream idle timeout (stream_idle): no content for 300ms", false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRow row;
        row.stream_first_content_ms = c.first_ms;
        row.stream_idle_ms = c.idle_ms;
        // A new rig per case gives it an unused script and an empty log, so the checkpoints read
        // below belong to this case alone.
        Rig rig({hanging(c.events)}, row);
        auto a = rig.make("a");
        TurnOutcome out = rig.turn(rt, a);
        EXPECT_EQ(out.stop, StopReason::Timeout);
        ASSERT_TRUE(out.request_error);
        EXPECT_EQ(out.request_error->message, c.message);
        EXPECT_EQ(out.request_error->code, "stream_idle_timeout");
        EXPECT_EQ(out.request_error->retryable, c.retryable);
        EXPECT_EQ(out.request_error->saw_tool_stream, c.saw_tool_stream);
        if (c.partial_text) {
            ASSERT_TRUE(out.request_error->partial);
            EXPECT_EQ(out.request_error->partial->text, *c.partial_text);
        } else {
            EXPECT_FALSE(out.request_error->partial);
        }
        auto checkpoints = events_of<ev::ReplyCheckpoint>(a);
        // Must be fatal, since front() on an empty vector is undefined. The opening reset is
        // expected even when the provider sent nothing, so it cannot depend on the first content.
        ASSERT_FALSE(checkpoints.empty());
        EXPECT_TRUE(checkpoints.front().reset);
    }
}

// The way a stream ends decides the result: a cut-off counts as a reply even without text, while a
// normal end with nothing or only whitespace is an error. Provider errors keep their own message.
TEST_F(AgentRequestTest, StreamEndsDecideSuccessOrTheEmptyReply) {
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        std::optional<std::string> error;  // none: success
        bool empty_reply;
        bool retryable;
        bool context_overflow;
        bool saw_tool_stream;
    };
    kernel::provider::ProviderError overflow{std::nullopt, "too long", "context_length_exceeded", 400, true};
    // Ends in the same true flag as the overflow error above, yet its case expects a non-retryable
    // result, because there a tool-call fragment was streamed before the error.
    kernel::provider::ProviderError transient{std::nullopt, "upstream reset", "", 502, true};
    const std::vector<Case> cases = {
        {"usage and cut-off only", {pev::Usage{{5, 0, 0}}, pev::Done{true}}, {}, false, false, false, false},
        {"nothing at all", {pev::Done{false}}, "the provider returned no content and no tool calls", true, true, false, false},
        {"blank text", {pev::Text{"  \n"}, pev::Done{false}}, "the provider returned no content and no tool calls", true,
         true, false, false},
        {"overflow error", {pev::Error{overflow}}, "too long", false, true, true, false},
        {"error after a tool-call fragment", {pev::ToolCallDelta{"{", std::string("c"), std::string("t"), 0}, pev::Error{transient}},
         "upstream reset", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A cut-off reply makes work pending: the second script answers the step after it.
        Rig rig({Script{c.events, false, {}}, text_reply("after")});
        auto a = rig.make("a");
        TurnOutcome out = rig.turn(rt, a);
        if (!c.error) {
            EXPECT_EQ(out.stop, StopReason::Stopped);
            EXPECT_FALSE(out.request_error);
            auto messages = events_of<ev::AssistantMessage>(a);
            // One message is the cut-off reply and the other is the answer from the second script.
            // The check is fatal because the lines below index into the vector.
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0].text, "");
            ASSERT_TRUE(messages[0].meta);
            // Done{true} in the script must surface as this finish reason; it is what tells an
            // empty cut-off reply from an empty one that fails.
            EXPECT_EQ(messages[0].meta->finish_reason, "length");
            continue;
        }
        EXPECT_EQ(out.stop, StopReason::ProviderError);
        ASSERT_TRUE(out.request_error);
        EXPECT_EQ(out.request_error->message, *c.error);
        // The outcome repeats the request error's text, so a caller that looks only at the outcome
        // sees the same reason.
        EXPECT_EQ(out.message, *c.error);
        EXPECT_EQ(out.request_error->empty_reply, c.empty_reply);
        EXPECT_EQ(out.request_error->retryable, c.retryable);
        EXPECT_EQ(out.request_error->context_overflow, c.context_overflow);
        EXPECT_EQ(out.request_error->saw_tool_stream, c.saw_tool_stream);
        // Neither blank text nor a tool-call fragment is worth keeping as a partial reply.
        EXPECT_FALSE(out.request_error->partial);
        // A failed request must not leave an assistant message in the log, not even an empty one.
        EXPECT_TRUE(events_of<ev::AssistantMessage>(a).empty());
    }
}

// The first checkpoint is an empty reset, and later ones hold only what was added since the one
// before. Text is therefore rebuilt by starting over at a reset and appending the rest.
TEST_F(AgentRequestTest, CheckpointsCarryTheTextSinceThePreviousOne) {
    // A fragment above the byte limit is checkpointed at once.
    {
        const std::string big(20000, 'x');
        Rig rig({Script{{pev::Text{"a"}, pev::Text{big}, pev::Text{"z"}, pev::Done{false}}, false, {}}});
        auto a = rig.make("a");
        rig.turn(rt, a);
        // The single character before the big fragment does not trigger a checkpoint; the big one
        // does, right after its chunk. The final "z" gets none, because the stream ends and the
        // reply itself is committed.
        EXPECT_EQ(request_kinds((*rig.published)[a->name()]), (Kinds{"reply_checkpoint", "assistant_chunk", "assistant_chunk", "reply_checkpoint",
                                           "assistant_chunk"}));
        auto cps = events_of<ev::ReplyCheckpoint>(a);
        ASSERT_EQ(cps.size(), 2u);
        EXPECT_EQ(cps[0], (ev::ReplyCheckpoint{1, 1, "", "", true}));
        // Holds "a" as well as the big fragment, 20001 characters together, since nothing had been
        // saved after the reset.
        EXPECT_EQ(cps[1], (ev::ReplyCheckpoint{1, 1, "a" + big, "", false}));
    }
    // Text trickling in for about 2.4 s is checkpointed by the timer; the checkpoints add up to a prefix of the reply.
    {
        Script slow;
        for (int i = 0; i < 8; ++i) slow.events.push_back(pev::Text{"t" + std::to_string(i)});
        slow.events.push_back(pev::Reasoning{"r"});
        slow.events.push_back(pev::Done{false});
        // Ten events at this spacing make the reply last long enough for the timer to act,
        // although no fragment is anywhere near the size that forces a checkpoint.
        slow.gap = milliseconds(300);
        Rig rig({slow});
        auto a = rig.make("a");
        rig.turn(rt, a);
        auto cps = events_of<ev::ReplyCheckpoint>(a);
        // Only a lower bound, because the number of timer checkpoints depends on scheduling. One
        // reset and at least one timed checkpoint are required.
        ASSERT_GE(cps.size(), 2u);
        EXPECT_TRUE(cps[0].reset);
        std::string seen;
        // Starts at 1 to skip the opening reset. The later ones must add something, so a timer
        // that fires with nothing new must not write a record.
        for (std::size_t i = 1; i < cps.size(); ++i) {
            EXPECT_FALSE(cps[i].reset);
            EXPECT_FALSE(cps[i].text.empty() && cps[i].reasoning.empty());
            seen += cps[i].text;
        }
        // With start position 0, rfind can match only at the very beginning, which makes this a
        // prefix test: "t0t1t2" gives 0, while "t1" gives npos. A prefix is enough because text
        // after the last checkpoint is in the committed reply only.
        EXPECT_EQ(std::string("t0t1t2t3t4t5t6t7").rfind(seen, 0), 0u) << seen;
    }
}

// A reasoning passage repeated far beyond the detector's threshold.
std::vector<StreamEvent> looping_reasoning() {
    // The passage is 64 characters long, so 60 copies give 3840 characters of pure repetition. The
    // text at the end serves as a tripwire: if the loop went unnoticed, the turn would stop
    // normally with that reply and the tests would fail.
    std::vector<StreamEvent> out;
    const std::string passage = "I should check the file again before I answer the question now. ";
    for (int i = 0; i < 60; ++i) out.push_back(pev::Reasoning{passage});
    out.push_back(pev::Text{"never reached"});
    out.push_back(pev::Done{false});
    return out;
}

// A detected loop is thrown away and the request is sent once more; a second loop ends the turn
// with an error. The first block covers two loops in a row, the second a loop followed by a good
// reply.
TEST_F(AgentRequestTest, ReasoningLoopsRegenerateOnceThenStop) {
    {
        Rig rig({Script{looping_reasoning(), false, {}}, Script{looping_reasoning(), false, {}}});
        auto a = rig.make("a");
        TurnOutcome out = rig.turn(rt, a);
        EXPECT_EQ(out.stop, StopReason::ProviderError);
        ASSERT_TRUE(out.request_error);
        EXPECT_EQ(out.request_error->code, "reasoning_loop_detected");
        EXPECT_EQ(out.request_error->message, agent_request::kLoopStoppedText);
        auto notices = events_of<ev::Notice>(a);
        // The first notice announces the retry and the second the stop, so two loops leave exactly
        // two notices. Fatal because both are indexed below.
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].notice, kernel::session::NoticeKind::ProviderRetry);
        EXPECT_EQ(notices[0].detail, agent_request::kLoopRetryText);
        EXPECT_EQ(notices[1].detail, agent_request::kLoopStoppedText);
        // Two calls mean one regeneration and no third attempt.
        EXPECT_EQ(rig.provider->seen().size(), 2u);
        // Each attempt opens with a reset; each discarded loop is followed by another reset.
        Kinds order;
        // Chunks are filtered out because their number depends on the point at which the detector
        // trips, and this test fixes only the order of the other records.
        for (const std::string& k : request_kinds((*rig.published)[a->name()]))
            if (k != "assistant_chunk") order.push_back(k);
        EXPECT_EQ(order, (Kinds{"reply_checkpoint", "reasoning_discarded", "reply_checkpoint", "notice",
                                "reply_checkpoint", "reasoning_discarded", "reply_checkpoint", "notice"}));
        // No checkpoint adds to an earlier one here, so nothing of the discarded reasoning is
        // carried into a rebuilt reply.
        for (const ev::ReplyCheckpoint& c : events_of<ev::ReplyCheckpoint>(a)) EXPECT_TRUE(c.reset);
    }
    {
        Rig rig({Script{looping_reasoning(), false, {}}, text_reply("fine")});
        auto a = rig.make("a");
        TurnOutcome out = rig.turn(rt, a);
        EXPECT_EQ(out.stop, StopReason::Stopped);
        EXPECT_EQ(out.reply, "fine");
        // Only the retry notice remains, as the second attempt succeeded.
        EXPECT_EQ(events_of<ev::Notice>(a).size(), 1u);
    }
}

TEST(TaskSpecAllowance, QuarterOfTheWindowCappedAt64KiB) {
    // Integer division by four, then the cap: 100000 gives 25000, 1000000 would give 250000 and is
    // cut to 65536, and 3 rounds down to 0.
    EXPECT_EQ(agent_request::task_spec_allowance(100000), 25000u);
    EXPECT_EQ(agent_request::task_spec_allowance(1000000), 65536u);
    EXPECT_EQ(agent_request::task_spec_allowance(3), 0u);
    // Without pinned specifications there is nothing to check, so the result is no error.
    EXPECT_FALSE(agent_request::check_task_specs({}, {}, 1000));
}

TEST_F(AgentRequestTest, RequestDumpWritesOneLinePerRequestAndNeverFails) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("dump-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The dump's target is taken from an environment variable, which is process-wide state. It is
    // cleared at the end so that later tests in the same process do not dump too.
    const auto file = dir / "requests.jsonl";
    ::setenv("QUORVEL_DUMP_REQUEST", file.c_str(), 1);
    std::uint64_t events_before = 0, max_seq_before = 0;  // the log as it stood when the request was built
    {
        Rig rig({text_reply("one")});
        auto a = rig.make("s1");
        EXPECT_EQ(rig.turn(rt, a, "hello").stop, StopReason::Stopped);
        // Counts the records in front of the first request header and tracks their highest
        // sequence number. The dump must describe the log as it was before the request added its
        // own records, so the loop stops at the header.
        for (const LogRecord& r : session::log_events(*a->session())) {
            if (std::holds_alternative<ev::RequestHeader>(r.event)) break;
            ++events_before;
            max_seq_before = std::max(max_seq_before, r.seq);
        }
    }
    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // Checks for compact output without blanks. This works only while the dumped values contain
    // none themselves, so keep the message and the session name free of spaces.
    EXPECT_EQ(line.find(' '), std::string::npos);
    // The ordered variant keeps the keys as they stand in the file. The plain json type sorts them
    // by name, which would make the key order checks below meaningless.
    auto j = nlohmann::ordered_json::parse(line);
    Kinds keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Kinds{"ts", "session", "events", "max_seq", "n_msgs", "total_chars", "tool_defs", "msgs"}));
    EXPECT_EQ(j["session"], "s1");
    EXPECT_EQ(j["n_msgs"], 1);
    // The five characters of "hello", which is the only message.
    EXPECT_EQ(j["total_chars"], 5);
    Kinds msg_keys;
    for (auto it = j["msgs"][0].begin(); it != j["msgs"][0].end(); ++it) msg_keys.push_back(it.key());
    EXPECT_EQ(msg_keys, (Kinds{"i", "role", "len", "h", "rlen", "rh", "calls"}));
    EXPECT_EQ(j["msgs"][0]["role"], std::string(kernel::role_name(kernel::Role::User)));
    EXPECT_EQ(j["msgs"][0]["len"], 5);
    EXPECT_EQ(j["events"], events_before);
    EXPECT_EQ(j["max_seq"], max_seq_before);
    // SipHash-1-3 with zero keys over the bytes and a trailing 0xFF, computed independently.
    EXPECT_EQ(j["msgs"][0]["h"], "e037876b880b8ed9");
    EXPECT_EQ(j["msgs"][0]["rlen"], 0);
    EXPECT_EQ(j["msgs"][0]["rh"], "30406ea523c53def");
    // One request must give one line, so a second read has to fail.
    EXPECT_FALSE(std::getline(in, line));

    // A directory cannot be appended to: the request still goes out.
    ::setenv("QUORVEL_DUMP_REQUEST", dir.c_str(), 1);
    {
        Rig rig({text_reply("two")});
        auto a = rig.make("s2");
        EXPECT_EQ(rig.turn(rt, a).stop, StopReason::Stopped);
        // A dump that cannot be written must neither stop the turn nor cause the request to be
        // sent again.
        EXPECT_EQ(rig.provider->seen().size(), 1u);
    }
    ::unsetenv("QUORVEL_DUMP_REQUEST");
    std::filesystem::remove_all(dir);
}

// Returns the digest as lowercase hex, 64 characters for 32 bytes, the form in which the pins
// below record it.
std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        // The high half of the byte comes first, so 0xA7 becomes "a7".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// Builds the message form that the check accepts as a pinned specification: the note, then the
// text, with the retained-context origin set. The same text without these is an ordinary user
// message.
kernel::Message retained(const std::string& spec) {
    kernel::Message m;
    m.role = kernel::Role::User;
    m.text = std::string(kernel::message::kTaskSpecNote) + spec;
    m.internal_origin = std::string(kernel::message::kRetainedContextOrigin);
    return m;
}

// A pin passes when its recorded size and hash match the source message, a retained message in the
// request carries it, and the pinned texts together fit the allowance for the window.
TEST(TaskSpecCheck, PinnedSpecificationsMustBeInTheRequestAndFit) {
    const std::string spec = "Always write tests first.";  // 25 bytes
    // The hash is computed from the real text in every pin, so a case can go wrong only through
    // the source or the size it passes.
    auto pin = [&](std::uint64_t seq, std::uint64_t source, std::uint64_t bytes) {
        return record(seq, ev::ContextRetention{1, source, true, bytes, sha256(spec)});
    };
    const std::vector<LogRecord> one = {record(1, ev::UserMessage{1, spec, {}}), pin(2, 1, spec.size())};
    // The same text is pinned from two different messages, which makes the pins distinguishable
    // only by their source.
    const std::vector<LogRecord> two = {record(1, ev::UserMessage{1, spec, {}}), pin(2, 1, spec.size()),
                                        record(3, ev::UserMessage{1, spec, {}}), pin(4, 3, spec.size())};
    // Records 26 bytes for a text of 25 with a correct hash, so the size alone must be enough to
    // fail validation.
    const std::vector<LogRecord> tampered = {record(1, ev::UserMessage{1, spec, {}}), pin(2, 1, spec.size() + 1)};
    kernel::Message plain;
    plain.role = kernel::Role::User;
    plain.text = spec;
    const std::string incomplete = " is incomplete in the model request. Unpin or restore it before continuing.";
    const std::string too_big =
        "Task specifications exceed the current model's context allowance. Use /spec to unpin messages or choose a "
        "larger context model.";
    struct Case {
        const char* name;
        std::vector<LogRecord> events;
        std::vector<kernel::Message> messages;
        // A quarter of this is the allowance, and it is compared with the specification bytes, not
        // with the note in front of them. So 100 allows 25 and fits one pin exactly, 200 allows 50
        // and fits two, and 199 allows 49 and fails.
        std::uint32_t window;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"present and fits", one, {plain, retained(spec)}, 100, {}},
        {"no pins", {}, {plain}, 0, {}},
        {"missing from the request", one, {plain}, 100000, "Task specification #1" + incomplete},
        {"a plain copy does not count", one, {plain, plain}, 100000, "Task specification #1" + incomplete},
        {"one message serves one pin", two, {retained(spec)}, 100000, "Task specification #2" + incomplete},
        {"both present", two, {retained(spec), retained(spec)}, 200, {}},
        {"exceeds the allowance", one, {retained(spec)}, 99, too_big},  // allowance 24 < 25 bytes
        {"together exceed it", two, {retained(spec), retained(spec)}, 199, too_big},
        {"integrity failure", tampered, {retained(spec)}, 100000,
         "Task specification #1 failed integrity validation. Unpin or restore it before continuing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number in an error counts pins rather than log positions: with two pins and one
        // retained message, the second is reported as #2 although its source has sequence number
        // 3.
        EXPECT_EQ(agent_request::check_task_specs(c.messages, c.events, c.window), c.error);
    }
}

// The same validation seen from a whole turn: a bad pin must end it before the provider is called.
TEST_F(AgentRequestTest, MissingPinnedSpecificationStopsBeforeTheProvider) {
    Rig rig({text_reply("never")});
    auto a = rig.make("a");
    const std::string spec = "Keep the API stable.";
    // Both records are committed straight to the session before the turn, so the bad pin is
    // already in the log when the request is assembled. It claims 23 bytes for a text of 20.
    session::commit(*rig.app.core, a->context().realm(), *a->session(), ev::UserMessage{0, spec, {}});
    session::commit(*rig.app.core, a->context().realm(), *a->session(),
                    ev::ContextRetention{0, 1, true, spec.size() + 3, sha256(spec)});
    TurnOutcome out = rig.turn(rt, a);
    EXPECT_EQ(out.stop, StopReason::ProviderError);
    EXPECT_EQ(out.message, "Task specification #1 failed integrity validation. Unpin or restore it before continuing.");
    EXPECT_TRUE(rig.provider->seen().empty());
    // Nothing was recorded inside a request either, not even the opening reset checkpoint.
    EXPECT_TRUE(request_kinds((*rig.published)[a->name()]).empty());
}

// One budget covers first attempts and regenerations alike. With one attempt allowed, the first
// call uses it up and the loop it returns cannot be regenerated, so the "ok" script is never
// served.
TEST_F(AgentRequestTest, SharedRecoveryBudgetBoundsAttempts) {
    struct Case {
        const char* name;
        std::uint32_t max_attempts;
        std::vector<Script> scripts;
        StopReason stop;
        std::optional<std::string> code;
        std::string message;
        std::size_t provider_calls;
    };
    const std::vector<Case> cases = {
        {"attempt reserved", 3, {text_reply("ok")}, StopReason::Stopped, {}, "", 1},
        {"nothing left before the attempt", 0, {text_reply("ok")}, StopReason::ProviderError, "request_recovery_exhausted",
         "request recovery budget exhausted (Attempts; attempts 0/0, reserved wait 0ms/60000ms)", 0},
        {"reasoning loop with the budget spent", 1, {Script{looping_reasoning(), false, {}}, text_reply("ok")},
         StopReason::ProviderError, "request_recovery_exhausted", std::string(agent_request::kLoopBudgetText), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scripts);
        // Created per case because attempts use it up. The 60 seconds appear as 60000ms in the
        // expected message.
        auto budget = std::make_shared<kernel::RecoveryBudget>(std::chrono::seconds(60), c.max_attempts);
        auto install = plexus::event::chain_handler<LlmRequestChain>(
            [budget](LlmRequest r, plexus::Next<LlmRequestChain> next) -> plexus::Async<LlmResult> {
                // Puts the budget into the request before passing it on, so the steps further down
                // the pipeline draw on the object that this test created.
                r.recovery_budget = budget;
                co_return co_await plexus::event::run_next(std::move(next), std::move(r));
            });
        // Declared after the rig, so the ticket is released before the rig is torn down.
        plexus::LedgerTicket ticket = event::on_request_pipeline(rig.root, install);
        auto a = rig.make("a");
        TurnOutcome out = rig.turn(rt, a);
        EXPECT_EQ(out.stop, c.stop);
        // Zero calls show that the attempt is reserved before the provider is contacted, not
        // counted afterwards.
        EXPECT_EQ(rig.provider->seen().size(), c.provider_calls);
        if (c.code) {
            ASSERT_TRUE(out.request_error);
            EXPECT_EQ(out.request_error->code, c.code);
            EXPECT_EQ(out.request_error->message, c.message);
        }
    }
}

// Two turns on one agent, one that succeeds and one that times out, so the log holds a pair of
// records to compare. The checks rely on the turns running one after the other.
TEST_F(AgentRequestTest, RequestAndCallSpansTagTheirRecords) {
    CapturedLog captured;
    // The usage values are prompt, completion and cached tokens, in that order; the log line
    // checked below prints cached before completion.
    Script usage_reply{{pev::Text{"ok"}, pev::Usage{{11, 3, 2}}, pev::Done{false}}, false, {}};
    LoopRow row;
    row.stream_first_content_ms = 200;
    Rig rig({usage_reply, hanging({})}, row);
    // Shared by both turns, unlike a budget made per request, which is why the second turn logs
    // attempt 2 of 5.
    auto budget = std::make_shared<kernel::RecoveryBudget>(std::chrono::seconds(1), 5);
    auto install = plexus::event::chain_handler<LlmRequestChain>(
        [budget](LlmRequest r, plexus::Next<LlmRequestChain> next) -> plexus::Async<LlmResult> {
            r.recovery_budget = budget;
            co_return co_await plexus::event::run_next(std::move(next), std::move(r));
        });
    plexus::LedgerTicket ticket = event::on_request_pipeline(rig.root, install);
    auto a = rig.make("spans");
    EXPECT_EQ(rig.turn(rt, a).stop, StopReason::Stopped);
    EXPECT_EQ(rig.turn(rt, a).stop, StopReason::Timeout);

    // Names turn 1, so only the first record of a pair is compared with it.
    const std::string request_span = "agent_request{session_id=spans parent_session_id= inherited_events=0 turn=1 round=1}";
    auto completed = captured.lines_with("agent request completed");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_NE(completed[0].find(request_span), std::string::npos) << completed[0];
    EXPECT_NE(completed[0].find("outcome=\"ok\" usage_reported=true prompt_tokens=11 cached_tokens=2 completion_tokens=3"),
              std::string::npos)
        << completed[0];
    // The timed-out request reports no usage, and its token counts are logged as zero instead of
    // being left out.
    EXPECT_NE(completed[1].find("outcome=\"error\" usage_reported=false prompt_tokens=0"), std::string::npos) << completed[1];

    auto started = captured.lines_with("shared provider attempt started");
    ASSERT_EQ(started.size(), 2u);
    // Nested spans are joined by a colon from the outside in, so this shows that the model call
    // runs inside the request's span.
    EXPECT_NE(started[0].find(request_span + ":llm_call{purpose=main_reply turn=1 round=1 session_id=spans"),
              std::string::npos)
        << started[0];
    EXPECT_NE(started[1].find("attempt=2 max_attempts=5"), std::string::npos) << started[1];

    auto deadline = captured.lines_with("harness content deadline exceeded");
    // Only the second turn runs into the deadline; the first gets its text within the 200 ms.
    ASSERT_EQ(deadline.size(), 1u);
    EXPECT_NE(deadline[0].find("phase=\"first_content\" budget_ms=200"), std::string::npos) << deadline[0];

    auto timing = captured.lines_with("before_provider");
    ASSERT_EQ(timing.size(), 2u);
    EXPECT_NE(timing[0].find(request_span), std::string::npos) << timing[0];
    auto pipeline = captured.lines_with("phase=\"request_pipeline\"");
    ASSERT_EQ(pipeline.size(), 4u);  // start and end of each request
    // Index 1 is the end record of the first request, because the records come as start, end,
    // start, end.
    EXPECT_NE(pipeline[1].find("outcome=\"returned\""), std::string::npos) << pipeline[1];
    EXPECT_NE(pipeline[1].find("session_id=\"spans\""), std::string::npos) << pipeline[1];
}

}  // namespace
}  // namespace quorvel::harness
