// Finding the driver handle after mounting: the typed lookup walks from the asking realm up to
// the root, never sideways, and the nearest filling decides even when it holds another type.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/fiber.hpp"
#include "plexus/realm.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness {
namespace {

// Fills a test service from rows in different realms and looks it up from others. row_in makes the
// filling row, found_from reports the owner that the lookup reaches, and each test gets a new app
// with its own root realm.
struct DriverSlot {
    std::string owner;
};
struct DriverSlotSeam {
    static constexpr std::string_view name = "driver-slot";
    using Service = DriverSlot;
};
struct SomethingElse {};

class HandleLookup : public ::testing::Test {
protected:
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();

    // A filling belongs to a row, so this spawns a fiber for it and pairs that with the given
    // realm.
    plexus::Context row_in(const plexus::Context& realm, const std::string& name) {
        return plexus::Context(app.core, plexus::fiber::spawn(app.core->fibers, name, name), realm.realm());
    }
    // Gives "none" both when no realm on the way up has a filling and when the nearest one has
    // another type.
    std::string found_from(const plexus::Context& at) {
        auto slot = plexus::service::lookup<DriverSlotSeam>(*app.core, at.realm());
        return slot ? slot->owner : "none";
    }
};

TEST_F(HandleLookup, AChildRealmsHandleIsFoundThereAndBelowButNotFromASiblingOrTheRoot) {
    plexus::Context child = plexus::realm::create_child(root);
    plexus::Context grandchild = plexus::realm::create_child(child);
    plexus::Context sibling = plexus::realm::create_child(root);
    ASSERT_TRUE(plexus::service::fill<DriverSlotSeam>(row_in(child, "ui-handle"),
                                                      std::make_shared<DriverSlot>(DriverSlot{"child"})));
    EXPECT_EQ(found_from(child), "child");
    EXPECT_EQ(found_from(grandchild), "child");
    EXPECT_EQ(found_from(sibling), "none");
    EXPECT_EQ(found_from(root), "none");
}

TEST_F(HandleLookup, TheNearestFillingOfAnotherTypeGivesNone) {
    plexus::Context child = plexus::realm::create_child(root);
    ASSERT_TRUE(plexus::service::fill<DriverSlotSeam>(row_in(root, "ui-handle"),
                                                      std::make_shared<DriverSlot>(DriverSlot{"root"})));
    // The erased call gives the right service name and seam but a value of another type, which the
    // typed `fill` would not accept.
    ASSERT_TRUE(plexus::service::fill_erased(row_in(child, "impostor"), DriverSlotSeam::name,
                                             plexus::type_key<DriverSlotSeam>(), std::make_shared<SomethingElse>(),
                                             plexus::type_key<SomethingElse>()));
    // The walk stops at the child's filling and does not fall back to the valid one in the root.
    EXPECT_EQ(found_from(child), "none");
    EXPECT_EQ(found_from(root), "root");
}

}  // namespace
}  // namespace quorvel::coding::on_harness
