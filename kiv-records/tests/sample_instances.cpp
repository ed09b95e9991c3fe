// The one compilation of the readers, writers and debug texts of the sample records.
#include "sample_records.hpp"

namespace kiv::records {

KIV_INSTANTIATE_JSON_RECORD(sample::Inner);
KIV_INSTANTIATE_JSON_RECORD(sample::Sample);
KIV_INSTANTIATE_JSON_RECORD(sample::Loose);
KIV_INSTANTIATE_JSON_RECORD(sample::Single);
KIV_INSTANTIATE_JSON_RECORD(sample::Mark);
KIV_INSTANTIATE_JSON_RECORD(sample::Entry);
KIV_INSTANTIATE_JSON_RECORD(sample::Pid);
KIV_INSTANTIATE_JSON_RECORD(sample::Holder);

}  // namespace kiv::records
