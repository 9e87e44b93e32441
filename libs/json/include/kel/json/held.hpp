#pragma once
// Reading from values already parsed and held in memory. The members of a
// tagged variant wait as held values until their object has ended and the
// tag is known; these readers give the record reader's messages for them.
// A failure is the message alone: the caller places it where reading stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kel/json/reader.hpp"

namespace kel::json {

using HeldResult = std::expected<void, std::string>;

HeldResult read_held_string(const Value& v, std::string& out);
HeldResult read_held_u32(const Value& v, std::uint32_t& out);

// A unit-variant enumeration: one of `names`, or a one-member object whose
// key is one of them and whose value is null or {}. Gives the name's index.
HeldResult read_held_unit_variant(const Value& v, std::span<const std::string_view> names, std::size_t& index);

// A variant's tag: one of `names`, or the alternative's index.
HeldResult read_held_variant_tag(const Value& v, std::span<const std::string_view> names, std::size_t& index);

}  // namespace kel::json
