// Seams: filling, withdrawing, looking up and requiring services through the realm chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "plexus/context.hpp"
#include "plexus/error.hpp"
#include "plexus/fiber.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

// A seam is described by a tag type naming it and the service it carries:
//   struct Llm { static constexpr std::string_view name = "llm"; using Service = Provider; };
// The tag's identity keys the table, so two seams carrying the same service type stay apart.
template <typename S>
concept SeamTag = requires {
    { S::name } -> std::convertible_to<std::string_view>;
    typename S::Service;
};

namespace service {

// The untyped operations behind the typed ones below. `seam` must be static text.
// Fails with the AlreadyProvided text when the realm already holds the seam.
Result<LedgerTicket> fill_erased(const Context& ctx, std::string_view seam, TypeKey seam_type,
                                 std::shared_ptr<void> service, TypeKey service_type);
void withdraw(const std::weak_ptr<PlexusCore>& core, RealmId realm, TypeKey seam_type, FiberId fiber);
std::shared_ptr<void> lookup_erased(PlexusCore& core, RealmId realm, TypeKey seam_type,
                                    TypeKey service_type);

template <SeamTag S>
Result<LedgerTicket> fill(const Context& ctx, std::shared_ptr<typename S::Service> service) {
    return fill_erased(ctx, S::name, type_key<S>(), std::move(service), type_key<typename S::Service>());
}

template <SeamTag S>
std::shared_ptr<typename S::Service> lookup(PlexusCore& core, RealmId realm) {
    return std::static_pointer_cast<typename S::Service>(
        lookup_erased(core, realm, type_key<S>(), type_key<typename S::Service>()));
}

template <SeamTag S>
std::shared_ptr<typename S::Service> lookup(const Context& ctx) {
    return lookup<S>(ctx.core(), ctx.realm());
}

template <SeamTag S>
Result<std::shared_ptr<typename S::Service>> require(PlexusCore& core, RealmId realm) {
    auto found = lookup<S>(core, realm);
    if (!found) return PlexusError::not_provided(std::string(S::name)).to_error();
    return found;
}

template <SeamTag S>
Result<std::shared_ptr<typename S::Service>> require(const Context& ctx) {
    return require<S>(ctx.core(), ctx.realm());
}

// Seam names held in `realm` and its ancestors, each once, in ascending byte order.
std::vector<std::string> visible_seams(PlexusCore& core, RealmId realm);

}  // namespace service

// Whether a seam of this name is filled in `realm` or an ancestor.
bool service_mounted_by_name(PlexusCore& core, RealmId realm, std::string_view seam);

}  // namespace quorvel::plexus
