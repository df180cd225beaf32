// Field readers by member pointer, shared by the section readers' key tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/detail/reader.hpp"
#include "config/secret.hpp"

namespace quorvel::config::detail {

template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
    using record = R;
    using type = T;
};
template <auto M>
using record_of = typename member_traits<decltype(M)>::record;
template <auto M>
using member_of = typename member_traits<decltype(M)>::type;

template <auto M>
void boolean(const Value& v, record_of<M>& r, const Ctx& c) { r.*M = read_bool(v, c); }

template <auto M>
void text(const Value& v, record_of<M>& r, const Ctx& c) { r.*M = read_string(v, c); }

template <auto M>
void secret_text(const Value& v, record_of<M>& r, const Ctx& c) { r.*M = Secret(read_string(v, c)); }

template <auto M>
void text_list(const Value& v, record_of<M>& r, const Ctx& c) { r.*M = read_string_list(v, c); }

template <auto M>
void u32(const Value& v, record_of<M>& r, const Ctx& c) { r.*M = read_u32(v, c); }

// An unsigned 64-bit count; errors name it "u64", or "usize" for sizes.
template <auto M, bool Usize = false>
void u64(const Value& v, record_of<M>& r, const Ctx& c) {
    r.*M = read_u64(v, c, Usize ? "usize" : "u64");
}

// An enumeration member read from the words `*Names`, in declaration order.
template <auto M, auto* Names>
void word(const Value& v, record_of<M>& r, const Ctx& c) {
    using T = member_of<M>;
    if constexpr (requires { typename T::value_type; }) {
        r.*M = static_cast<typename T::value_type>(read_word(v, *Names, c));
    } else {
        r.*M = static_cast<T>(read_word(v, *Names, c));
    }
}

}  // namespace quorvel::config::detail
