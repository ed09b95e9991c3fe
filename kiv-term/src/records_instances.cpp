// The one compilation of the readers, writers and debug texts of this component's records.
#include "kiv/term/digest.hpp"
#include "kiv/term/projection.hpp"

namespace kiv::records {

KIV_INSTANTIATE_JSON_RECORD(term::ToolUse);
KIV_INSTANTIATE_JSON_RECORD(term::BoundaryEntry);
KIV_INSTANTIATE_JSON_RECORD(term::ContextEntry);
KIV_INSTANTIATE_JSON_RECORD(term::DigestEntry);
KIV_INSTANTIATE_JSON_RECORD(term::Turn);
KIV_INSTANTIATE_JSON_RECORD(term::Digest);
KIV_INSTANTIATE_JSON_RECORD(term::ToolRef);
KIV_INSTANTIATE_JSON_RECORD(term::DigestRecord);
KIV_INSTANTIATE_JSON_RECORD(term::ContextRecord);

}  // namespace kiv::records
