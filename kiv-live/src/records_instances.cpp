// The one compilation of the readers, writers and debug texts of this component's records.
#include "kiv/live/digest.hpp"

namespace kiv::records {

KIV_INSTANTIATE_DEBUG_TEXT(live::LiveError);

}  // namespace kiv::records
