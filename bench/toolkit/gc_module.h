// A generated module for the toolkit benchmark: thousands of recursion
// groups in subtype chains 63 deep, and code that casts down the chains.
#pragma once

#include <cstdint>
#include <vector>

namespace zarvane::bench {

// `groups` recursion groups of two mutually recursive struct types each,
// in chains of 63 groups where every type declares the type of the group
// before it as its supertype; the chains come in five shapes, so most
// groups are equivalent to groups of earlier chains. One function per
// group casts a reference of its chain's first type down to the group's
// type and reads through both types of the group, four times.
std::vector<uint8_t> gc_types_module(uint32_t groups);

}  // namespace zarvane::bench
