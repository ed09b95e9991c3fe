// The parts of the record walks that no view changes.
#include "kiv/records/codec.hpp"

namespace kiv::records::detail {

std::optional<std::size_t> settle_unread(const RecordRules& rules, void* record, std::uint64_t seen, std::size_t first,
                                         bool array_form) {
  for (std::size_t index = first; index < rules.fields.size(); ++index) {
    if (((seen >> index) & 1) != 0) continue;
    const FieldRule& field = rules.fields[index];
    if (field.required || (array_form && field.required_in_array)) return index;
    rules.set_default[index](record);
  }
  return std::nullopt;
}

}  // namespace kiv::records::detail
