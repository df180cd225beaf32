// Mounting rows in dependency order, the stall report, unmounting newest first and the audit.
#include "plexus/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/toml/value.hpp"
#include "plexus/context.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"
#include "plexus/test_run.hpp"

namespace quorvel::plexus {
namespace {

struct Thing {};
// Both seams offer the same service type, so nothing but the name tells their slots apart.
struct SeamX {
    static constexpr std::string_view name = "x";
    using Service = Thing;
};
struct SeamY {
    static constexpr std::string_view name = "y";
    using Service = Thing;
};

// Rows belong to the registry and have no link to the fixture, so they log through this pointer.
// The fixture sets it for the length of one test; `mount` checks for null.
std::vector<std::string>* mount_log = nullptr;

// A row described by data: what it requires, fills (actually), declares, and whether it fails.
class TestRow : public Plugin {
public:
    struct Shape {
        std::string id;
        // `declares` is what the row claims through `fills()`, while `fills` is what `mount`
        // really provides. Keeping them apart lets the audit tests build rows whose claim and deed
        // differ.
        std::vector<std::string_view> requires_seams = {}, uses = {}, declares = {}, fills = {};
        bool fail = false;
        bool throws = false;  // after filling, a std::runtime_error leaves the mount
    };
    explicit TestRow(Shape shape) : shape_(std::move(shape)) {}

    std::string_view id() const override { return shape_.id; }
    std::vector<std::string_view> requires_seams() const override { return shape_.requires_seams; }
    std::vector<std::string_view> uses() const override { return shape_.uses; }
    std::vector<std::string_view> fills() const override { return shape_.declares; }
    std::string_view description() const override { return "test row"; }

    // The row is logged first, so even a failing mount shows up in the order. It fills its seams
    // before it fails or throws, which leaves something for the app to withdraw.
    Async<Result<void>> mount(Context ctx, const RowConfig& config) override {
        std::string suffix;
        // Adds the setting to the log entry, such as `a[max_rounds=0]`; a row without a config
        // table logs its bare id.
        if (const toml::Value* table = config.table())
            if (auto rounds = table->find("max_rounds")) suffix = "[max_rounds=" + rounds->text + "]";
        if (mount_log) mount_log->push_back(shape_.id + suffix);
        for (std::string_view seam : shape_.fills) {
            // A name other than `x` fills `y`, so a third seam would need its own branch here.
            Result<LedgerTicket> filled = seam == "x" ? service::fill<SeamX>(ctx, std::make_shared<Thing>())
                                                      : service::fill<SeamY>(ctx, std::make_shared<Thing>());
            // Hands the refusal on as the mount's own error, which is how a second filler of a
            // seam fails.
            if (!filled) co_return std::move(filled).error();
        }
        if (shape_.throws) throw std::runtime_error("row blew up");
        if (shape_.fail) co_return Error("row broke");
        co_return ok();
    }

private:
    Shape shape_;
};

class AppTest : public ::testing::Test {
protected:
    AppTest() { mount_log = &log; }
    ~AppTest() override { mount_log = nullptr; }

    // Each row is registered under its shape's id. The entries are passed separately, so a test
    // can name a plugin that was never registered or give an entry a different id from its plugin.
    App make(std::vector<TestRow::Shape> rows, std::vector<RowEntry> entries) {
        PluginRegistry registry;
        for (auto& shape : rows) plugin::register_plugin(registry, std::make_shared<TestRow>(std::move(shape)));
        return context::new_root_context(std::move(registry), std::move(entries));
    }
    // Drives the coroutine to its end, with disabled entries already left out.
    Result<void> mount(App& app) { return testing::run_async(mount_rows(app, enabled_entries(app))); }

    std::vector<std::string> log;
};

RowEntry entry(std::string id, std::string plugin = "", bool disabled = false) {
    // Must copy the id before the next line moves it away.
    if (plugin.empty()) plugin = id;
    return RowEntry{std::move(id), std::move(plugin), {}, disabled};
}

using Names = std::vector<std::string>;

TEST_F(AppTest, MountsInDependencyOrder) {
    struct Case {
        const char* label;
        std::vector<TestRow::Shape> rows;
        Names mounted;
        Names pending;
        std::string stall;
    };
    // In the chain, the first pass can mount only `c`, which fills `x`; the second mounts `b`,
    // which fills `y`; the third mounts `a`. In the last case `c` also needs `y`, but `d` has
    // filled that, so the report names only `x`.
    const std::vector<Case> cases{
        {"requirement filled later in the list",
         {{.id = "a", .requires_seams = {"x"}}, {.id = "b", .fills = {"x"}}},
         {"b", "a"}, {}, ""},
        {"requirement filled earlier in the list",
         {{.id = "b", .fills = {"x"}}, {.id = "a", .requires_seams = {"x"}}},
         {"b", "a"}, {}, ""},
        {"chain over three passes",
         {{.id = "a", .requires_seams = {"y"}}, {.id = "b", .requires_seams = {"x"}, .fills = {"y"}},
          {.id = "c", .fills = {"x"}}},
         {"c", "b", "a"}, {}, ""},
        {"nobody fills",
         {{.id = "a", .requires_seams = {"x"}}, {.id = "c", .requires_seams = {"x", "y"}}, {.id = "d", .fills = {"y"}}},
         {"d"}, {"a", "c"},
         "mounting stalled with unsatisfied dependencies:\n  - `a` waits for: x\n  - `c` waits for: x"},
    };
    for (const Case& c : cases) {
        log.clear();
        std::vector<RowEntry> entries;
        for (const auto& shape : c.rows) entries.push_back(entry(shape.id));
        App app = make(c.rows, entries);
        // Mounting succeeds even when rows are left waiting. A stall shows only in `pending` and
        // in `unsatisfied_rows`, so a caller has to ask for it.
        ASSERT_TRUE(mount(app)) << c.label;
        EXPECT_EQ(log, c.mounted) << c.label;
        Names pending;
        for (const auto& e : app.pending) pending.push_back(e.id);
        EXPECT_EQ(pending, c.pending) << c.label;
        auto stalled = plugin::unsatisfied_rows(app);
        EXPECT_EQ(stalled ? std::string() : stalled.error().to_string(), c.stall) << c.label;
    }
}

TEST_F(AppTest, UnregisteredPluginStopsBeforeAnythingMounts) {
    // `a` is fine and comes first, yet it must not mount: the names of the enabled entries are
    // checked before the first row runs. The disabled `off` also names an unknown plugin, but the
    // error is about `ghost`.
    App app = make({{.id = "a"}}, {entry("a"), entry("ghost", "nowhere"), entry("off", "missing", true)});
    auto result = mount(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "entry `ghost` names plugin `nowhere`, which is not in the registry");
    EXPECT_TRUE(log.empty());

    // With `ghost` gone, the unknown plugin of a disabled entry does no harm.
    App disabled_only = make({{.id = "a"}}, {entry("a"), entry("off", "missing", true)});
    EXPECT_TRUE(mount(disabled_only));
    EXPECT_EQ(log, Names{"a"});
}

TEST_F(AppTest, FailedMountWithdrawsWhatTheRowFilled) {
    struct Case {
        const char* label;
        TestRow::Shape bad;
        std::string message;
    } cases[] = {
        {"the row reports an error", {.id = "bad", .fills = {"x"}, .fail = true},
         "entry `bad` failed to apply: row broke"},
        {"the row throws", {.id = "bad", .fills = {"x"}, .throws = true},
         "entry `bad` failed to apply: row blew up"},
    };
    for (const Case& c : cases) {
        log.clear();
        // The bad row stands between two good ones: `ok` must stay mounted with its service, and
        // `after` must never start.
        App app = make({{.id = "ok", .fills = {"y"}}, c.bad, {.id = "after"}}, {entry("ok"), entry("bad"), entry("after")});
        auto result = mount(app);
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().to_string(), c.message) << c.label;
        // The text carries the row's own words, and the typed detail lets callers tell a failed
        // entry apart without parsing it. A thrown exception and a returned error end up in the
        // same form.
        const PlexusError* detail = result.error().detail<PlexusError>();
        ASSERT_TRUE(detail) << c.label;
        EXPECT_EQ(detail->kind, PlexusError::Kind::entry_failed) << c.label;
        EXPECT_FALSE(service_mounted_by_name(*app.core, 0, "x")) << c.label;
        EXPECT_TRUE(service_mounted_by_name(*app.core, 0, "y")) << c.label;
        EXPECT_EQ(app.mounted.size(), 1u) << c.label;
        EXPECT_EQ(log, (Names{"ok", "bad"})) << c.label;
        // The failed row's fiber is gone: only the root and the mounted row remain.
        EXPECT_EQ(app.core->fibers.fibers.lock()->size(), 2u) << c.label;
        // Afterwards only the root fiber is left, and `y` is withdrawn with the row that filled
        // it.
        app.unmount_all();
        EXPECT_FALSE(service_mounted_by_name(*app.core, 0, "y")) << c.label;
        EXPECT_EQ(app.core->fibers.fibers.lock()->size(), 1u) << c.label;
    }
}

TEST_F(AppTest, UnmountingAllGoesOnPastACleanupThatThrows) {
    App app = make({{.id = "one", .fills = {"x"}}, {.id = "two", .fills = {"y"}}}, {entry("one"), entry("two")});
    ASSERT_TRUE(mount(app));
    // Each mounted row's fiber gets a cleanup that throws, so whichever is torn down first, the
    // other still has to be reached.
    for (const char* id : {"one", "two"})
        context::defer_to_fiber(*app.core, app.mounted.at(id), [] { throw std::runtime_error("cleanup broke"); });
    // The exception does come out, but only after both rows are unmounted: the checks below find
    // no service, no mounted entry and just the root fiber.
    EXPECT_THROW(app.unmount_all(), std::runtime_error);
    EXPECT_FALSE(service_mounted_by_name(*app.core, 0, "x"));
    EXPECT_FALSE(service_mounted_by_name(*app.core, 0, "y"));
    EXPECT_TRUE(app.mounted.empty());
    EXPECT_EQ(app.core->fibers.fibers.lock()->size(), 1u);
}

TEST_F(AppTest, SecondFillerOfASeamFails) {
    // The first entry's id differs from its plugin, so messages call it `first (one)`; where the
    // two are equal, as for `two`, the name appears once.
    App app = make({{.id = "one", .fills = {"x"}}, {.id = "two", .fills = {"x"}}},
                   {entry("first", "one"), entry("two")});
    auto result = mount(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "entry `two` failed to apply: service `x` is already provided by `first (one)`; `two` cannot "
              "claim it (unload the incumbent or isolate a realm)");
    ASSERT_TRUE(result.error().detail<PlexusError>());
    EXPECT_EQ(result.error().detail<PlexusError>()->kind, PlexusError::Kind::entry_failed);

    // The row itself saw the refusal as a typed AlreadyProvided naming seam, incumbent and claimant.
    Context claimant(app.core, fiber::spawn(app.core->fibers, "three", "three"), kRootRealm);
    auto refused = service::fill<SeamX>(claimant, std::make_shared<Thing>());
    ASSERT_FALSE(refused);
    const PlexusError* detail = refused.error().detail<PlexusError>();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->kind, PlexusError::Kind::already_provided);
    EXPECT_EQ(detail->fields, (std::vector<std::string>{"x", "first (one)", "three"}));
}

TEST_F(AppTest, ConfigReachesTheRow) {
    auto table = std::make_shared<toml::Value>(toml::Value::make_table());
    // Zero is a real setting here and must arrive as such, not be taken for a missing one.
    table->insert("max_rounds", toml::Value::make_integer(0));
    App app = make({{.id = "a"}, {.id = "b"}}, {RowEntry{"a", "a", RowConfig(table), false}, entry("b")});
    ASSERT_TRUE(mount(app));
    EXPECT_EQ(log, (Names{"a[max_rounds=0]", "b"}));
}

TEST_F(AppTest, UnmountAllTearsDownNewestFirst) {
    App app = make({{.id = "a"}, {.id = "b"}, {.id = "c"}}, {});
    Names order;
    // A cleanup can only be hung on a fiber that exists, so padding fibers are spawned until the
    // counter has passed the wanted id. The first pair needs id 3, which creates 1 and 2 on the
    // way; the other two then spawn nothing.
    for (auto [id, fiber] : std::vector<std::pair<std::string, FiberId>>{{"a", 3}, {"b", 1}, {"c", 2}}) {
        while (app.core->fibers.next.load() <= fiber) fiber::spawn(app.core->fibers, "pad", "pad");
        (void)id;
    }
    // The ids are set by hand so that age and name disagree: by fiber id, newest first, the order
    // is `a`, `c`, `b`, which neither the names forwards nor backwards would give.
    app.mounted = {{"a", 3}, {"b", 1}, {"c", 2}};
    for (auto [id, fiber] : app.mounted)
        context::defer_to_fiber(*app.core, fiber, [&order, fiber] { order.push_back(std::to_string(fiber)); });
    app.unmount_all();
    EXPECT_EQ(order, (Names{"3", "2", "1"}));
    EXPECT_TRUE(app.mounted.empty());
}

TEST_F(AppTest, UnmountOneEntry) {
    App app = make({{.id = "a", .fills = {"x"}}, {.id = "b", .fills = {"y"}}}, {entry("a"), entry("b")});
    ASSERT_TRUE(mount(app));
    app.unmount("a");
    // Unmounting an entry that is already gone does nothing.
    app.unmount("a");
    EXPECT_FALSE(service_mounted_by_name(*app.core, 0, "x"));
    EXPECT_TRUE(service_mounted_by_name(*app.core, 0, "y"));
    EXPECT_EQ(app.mounted.count("a"), 0u);
}

TEST_F(AppTest, AuditFindings) {
    struct Case {
        const char* label;
        std::vector<TestRow::Shape> rows;
        std::vector<AuditFinding> findings;
    };
    // The flag is true where a declaration or a needed provider is wrong, and false for the milder
    // finding that nobody uses a service. In the last case `b` and `c` both lack `y`, which gives
    // one finding naming both, not two.
    const std::vector<Case> cases{
        {"undeclared fill nobody injects",
         {{.id = "a", .fills = {"x"}}},
         {{"`a` provides `x` without declaring it — the capability map cannot see it", true},
          {"`x` is provided but nothing injects it", false}}},
        {"consistent",
         {{.id = "a", .declares = {"x"}, .fills = {"x"}}, {.id = "b", .requires_seams = {"x"}}},
         {}},
        {"declared but empty, used but unprovided",
         {{.id = "a", .declares = {"x"}}, {.id = "b", .uses = {"y"}}, {.id = "c", .uses = {"y"}}},
         {{"`a` declares it provides `x` but the slot is empty", true},
          {"`y` is injected by b, c but no registered plugin provides it", true}}},
    };
    for (const Case& c : cases) {
        std::vector<RowEntry> entries;
        for (const auto& shape : c.rows) entries.push_back(entry(shape.id));
        App app = make(c.rows, entries);
        ASSERT_TRUE(mount(app)) << c.label;
        EXPECT_EQ(app::audit(app, {}, {}), c.findings) << c.label;
    }
}

TEST_F(AppTest, AuditExemptions) {
    App app = make({{.id = "a", .declares = {"x"}, .fills = {"x"}}, {.id = "b", .uses = {"y"}}},
                   {entry("a"), entry("b")});
    ASSERT_TRUE(mount(app));
    // The first list excuses services that nobody injects, the second those that nobody provides.
    // Without them this setup would give one finding for `x` and one for `y`.
    EXPECT_EQ(app::audit(app, {"x"}, {"y"}), std::vector<AuditFinding>{});
}

}  // namespace
}  // namespace quorvel::plexus
