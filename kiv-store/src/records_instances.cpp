// The one compilation of the readers, writers and debug texts of this component's records.
#include "kiv/store/info.hpp"
#include "kiv/store/sessions.hpp"

namespace kiv::records {

KIV_INSTANTIATE_JSON_RECORD(store::MireloHostError);
KIV_INSTANTIATE_JSON_RECORD(store::PidValue);
KIV_INSTANTIATE_JSON_RECORD(store::InfoJson);
KIV_INSTANTIATE_JSON_RECORD(store::SessionEntry);

}  // namespace kiv::records
