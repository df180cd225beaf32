// Identifiers shared by the row framework's tables: fibers, realms and type identities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvel::plexus {

using FiberId = std::uint64_t;
using RealmId = std::uint64_t;

inline constexpr FiberId kRootFiber = 0;
inline constexpr RealmId kRootRealm = 0;

namespace detail {
template <typename T>
inline constexpr char type_tag = 0;
}  // namespace detail

// Identity of a service or event type: the address of a per-type tag, so two types never
// share one and comparing or hashing a key costs no more than a pointer.
class TypeKey {
public:
    constexpr TypeKey() = default;
    constexpr bool operator==(const TypeKey&) const = default;
    constexpr const void* raw() const { return tag_; }

    template <typename T>
    friend constexpr TypeKey type_key();

private:
    constexpr explicit TypeKey(const void* tag) : tag_(tag) {}
    const void* tag_ = nullptr;
};

template <typename T>
constexpr TypeKey type_key() {
    return TypeKey(&detail::type_tag<T>);
}

}  // namespace quorvel::plexus

template <>
struct std::hash<quorvel::plexus::TypeKey> {
    std::size_t operator()(quorvel::plexus::TypeKey key) const noexcept {
        return std::hash<const void*>{}(key.raw());
    }
};
