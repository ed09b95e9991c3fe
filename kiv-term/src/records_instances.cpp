// The one compilation of the readers, writers and debug texts of the digest model's
// records; the transcript records are compiled where they are read (projection.hpp).
#include "kiv/term/digest.hpp"

namespace kiv::records {

KIV_INSTANTIATE_JSON_RECORD(term::ToolUse);
KIV_INSTANTIATE_JSON_RECORD(term::BoundaryEntry);
KIV_INSTANTIATE_JSON_RECORD(term::ContextEntry);
KIV_INSTANTIATE_JSON_RECORD(term::DigestEntry);
KIV_INSTANTIATE_JSON_RECORD(term::Turn);
KIV_INSTANTIATE_JSON_RECORD(term::Digest);

}  // namespace kiv::records
