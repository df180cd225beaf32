// Realms and the service table: shadowing, refusals, withdrawal and name queries.
#include "plexus/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/realm.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

// Fills seams in various realms and checks what lookups, name queries and refusals report. A
// context pairs a fiber, which owns a filling, with a realm, which decides who can see it; lookups
// go from the viewer's realm up through its parents. A filling ends through its ticket or when its
// fiber is torn down. Provider is the named object that the Llm and LlmUtility fillings hold, and
// its name shows which filling a lookup found.
class Provider {
public:
    explicit Provider(std::string name) : name(std::move(name)) {}
    std::string name;
};

namespace {

struct Counter {
    int value = 0;
};
// A seam is a tag type: Service is what a filling holds, and name is the text used in error
// messages and name queries.
struct CounterSeam {
    static constexpr std::string_view name = "counter";
    using Service = Counter;
};

// Each test gets a new fixture and so a new app, which means that realms, fibers and fillings
// don't carry over.
class ServiceTest : public ::testing::Test {
protected:
    App app = context::new_root_context({}, {});
    // Must stay below app, since members are initialised in the order they are declared.
    PlexusCore& core = *app.core;
    Context root = app.root_context();

    // Every call spawns a fiber, so two rows in one realm are separate owners and can be torn down
    // independently.
    Context row(const std::string& name, const std::string& detail, RealmId realm = kRootRealm) {
        return Context(app.core, fiber::spawn(core.fibers, name, detail), realm);
    }
    static std::shared_ptr<Provider> provider(std::string name) {
        return std::make_shared<Provider>(std::move(name));
    }
    std::string llm_name(RealmId realm) {
        auto found = service::lookup<seams::Llm>(core, realm);
        return found ? found->name : "none";
    }
};

TEST_F(ServiceTest, RealmTreeParentsAndVisibility) {
    Context a = realm::create_child(root);
    Context b = realm::create_child(a);
    Context c = realm::create_child(root);
    // Realm 0 is the root, so the first child made in a new core gets id 1.
    EXPECT_EQ(a.realm(), 1u);
    // A child realm stays with the fiber of the context it was made from; no new fiber is spawned.
    EXPECT_EQ(a.fiber(), root.fiber());
    EXPECT_EQ(realm_parent(*core.realms, 0), std::nullopt);
    EXPECT_EQ(realm_parent(*core.realms, b.realm()), a.realm());
    // An unknown realm gives the same empty answer as the root, so nullopt alone doesn't prove
    // that a realm is the root.
    EXPECT_EQ(realm_parent(*core.realms, 77), std::nullopt);

    // A filling is visible from its own realm and from realms below it, but not from a parent or a
    // sibling. Owner 0 is visible even to the unknown realm 77.
    struct Case {
        RealmId owner, viewer;
        bool visible;
    };
    for (const Case& k : std::vector<Case>{
             {0, 0, true}, {0, b.realm(), true}, {0, 77, true},
             {a.realm(), a.realm(), true}, {a.realm(), b.realm(), true},
             {b.realm(), a.realm(), false}, {a.realm(), c.realm(), false},
             {a.realm(), 0, false}, {c.realm(), 0, false}}) {
        EXPECT_EQ(realm::is_visible(*core.realms, k.owner, k.viewer), k.visible)
            << "owner " << k.owner << " viewer " << k.viewer;
    }
}

TEST_F(ServiceTest, CycleInDamagedTreeDoesNotHang) {
    // Realms 40 and 41 become each other's parent. A walk up from 40 meets neither 42 nor the
    // root, so it has to end by some other means than reaching the top.
    core.realms->parents.write()->insert_or_assign(40, 41);
    core.realms->parents.write()->insert_or_assign(41, 40);
    EXPECT_FALSE(realm::is_visible(*core.realms, 42, 40));
}

TEST_F(ServiceTest, LookupTakesNearestFillingUpTheChain) {
    Context middle = realm::create_child(root);
    Context below = realm::create_child(middle);
    Context side = realm::create_child(root);
    ASSERT_TRUE(service::fill<seams::Llm>(row("root-llm", "root-llm"), provider("root")));
    // Neither below nor middle has a filling yet, so the lookup climbs two levels to the root.
    EXPECT_EQ(llm_name(below.realm()), "root");
    ASSERT_TRUE(service::fill<seams::Llm>(row("mid-llm", "mid-llm", middle.realm()), provider("middle")));

    struct Case {
        RealmId realm;
        std::string expected;
    };
    // Middle's filling now hides the root's for itself and for below, while its sibling and the
    // root still get the old one.
    for (const Case& c : std::vector<Case>{{below.realm(), "middle"},
                                           {middle.realm(), "middle"},
                                           {side.realm(), "root"},
                                           {0, "root"}}) {
        EXPECT_EQ(llm_name(c.realm), c.expected) << "realm " << c.realm;
    }
}

TEST_F(ServiceTest, SeamsSharingAServiceTypeStayApart) {
    ASSERT_TRUE(service::fill<seams::Llm>(row("a", "a"), provider("main")));
    // Both seams hold a Provider, so this fails if fillings are keyed by service type instead of
    // by seam.
    EXPECT_FALSE(service::lookup<seams::LlmUtility>(core, 0));
    ASSERT_TRUE(service::fill<seams::LlmUtility>(row("b", "b"), provider("side")));
    EXPECT_EQ(service::lookup<seams::LlmUtility>(core, 0)->name, "side");
    EXPECT_EQ(llm_name(0), "main");
}

TEST_F(ServiceTest, SecondFillInOneRealmIsRefused) {
    ASSERT_TRUE(service::fill<seams::Llm>(row("a", "a"), provider("first")));
    auto refused = service::fill<seams::Llm>(row("b", "plug-b"), provider("second"));
    ASSERT_FALSE(refused);
    // The holder's name and detail are both "a" and appear once; the claimant's differ, so the
    // detail follows in brackets.
    EXPECT_EQ(refused.error().to_string(),
              "service `llm` is already provided by `a`; `b (plug-b)` cannot claim it (unload the "
              "incumbent or isolate a realm)");
    // A refused fill must leave the first filling untouched.
    EXPECT_EQ(llm_name(0), "first");
}

TEST_F(ServiceTest, RequireReportsAbsentSeam) {
    auto missing = service::require<CounterSeam>(root);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "service `counter` is not provided");
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    ASSERT_TRUE(service::fill<CounterSeam>(root, std::make_shared<Counter>(Counter{7})));
    // The outer star unwraps the result and the arrow follows the service pointer. The child realm
    // finds the root's filling.
    EXPECT_EQ((*service::require<CounterSeam>(realm::create_child(root)))->value, 7);
}

TEST_F(ServiceTest, WithdrawFreesTheKeyAndSparesALaterFilling) {
    Context a = row("a", "a");
    Context b = row("b", "b");
    auto ticket = service::fill<seams::Llm>(a, provider("from a"));
    ASSERT_TRUE(ticket);
    // Frees the key at once, while fiber a is still alive.
    fiber::withdraw_now(*ticket);
    EXPECT_EQ(llm_name(0), "none");
    ASSERT_TRUE(service::fill<seams::Llm>(b, provider("from b")));
    // Fiber a once filled this key, but its teardown must not take away the filling that b has put
    // there since.
    fiber::tear_down(core.fibers, a.fiber());
    EXPECT_EQ(llm_name(0), "from b");
    // No ticket is used this time: ending the owning fiber is enough to withdraw its filling.
    fiber::tear_down(core.fibers, b.fiber());
    EXPECT_EQ(llm_name(0), "none");
}

TEST_F(ServiceTest, MountedByNameFollowsFillingsNotTypes) {
    Context a = row("a", "a");
    EXPECT_FALSE(service_mounted_by_name(core, 0, "llm-utility"));
    ASSERT_TRUE(service::fill<seams::Llm>(a, provider("p")));
    // Filling llm must not make llm-utility count as mounted, though both hold the same type.
    EXPECT_FALSE(service_mounted_by_name(core, 0, "llm-utility"));
    EXPECT_TRUE(service_mounted_by_name(core, 0, "llm"));
    // The query by name climbs to parent realms just as a typed lookup does.
    EXPECT_TRUE(service_mounted_by_name(core, realm::create_child(root).realm(), "llm"));
    fiber::tear_down(core.fibers, a.fiber());
    EXPECT_FALSE(service_mounted_by_name(core, 0, "llm"));
}

TEST_F(ServiceTest, VisibleSeamsAreDistinctAndSorted) {
    Context child = realm::create_child(root);
    Context grandchild = realm::create_child(child);
    ASSERT_TRUE(service::fill<seams::Llm>(root, provider("r")));
    ASSERT_TRUE(service::fill<CounterSeam>(root, std::make_shared<Counter>()));
    ASSERT_TRUE(service::fill<seams::Llm>(child, provider("c")));
    ASSERT_TRUE(service::fill<seams::LlmUtility>(child, provider("u")));
    // Seam llm is filled in both root and child but is listed once. The names come back sorted,
    // not in the order of filling.
    EXPECT_EQ(service::visible_seams(core, grandchild.realm()),
              (std::vector<std::string>{"counter", "llm", "llm-utility"}));
    // The view from the root leaves out llm-utility, which is filled only in the child.
    EXPECT_EQ(service::visible_seams(core, 0), (std::vector<std::string>{"counter", "llm"}));
}

}  // namespace
}  // namespace quorvel::plexus
