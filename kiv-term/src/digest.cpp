/*
 * Copies a span of turns into a vector, and compares two turns by value.
 */
#include "kiv/term/digest.hpp"

namespace kiv::term {

std::vector<Turn> turns_to_vec(std::span<const Turn> turns) { return std::vector<Turn>(turns.begin(), turns.end()); }

bool turn_ref_eq(const Turn& a, const Turn& b) { return a == b; }

}  // namespace kiv::term
