// The one compilation of the readers, writers and debug texts of this component's records.
#include "kiv/daemon/digest.hpp"
#include "kiv/daemon/digesthub.hpp"
#include "kiv/daemon/frame.hpp"

namespace kiv::records {

KIV_INSTANTIATE_JSON_RECORD(daemon::Envelope);
KIV_INSTANTIATE_JSON_RECORD(daemon::Hello);
KIV_INSTANTIATE_JSON_RECORD(daemon::DigestOverride);
KIV_INSTANTIATE_JSON_RECORD(daemon::DigestUpdate);
KIV_INSTANTIATE_JSON_RECORD(daemon::DigestReq);
KIV_INSTANTIATE_JSON_RECORD(daemon::DigestResult);

}  // namespace kiv::records
