/*
 * Wraps a digest update in a "digest_delta" envelope of this side's version.
 */
#include "kiv/daemon/digest.hpp"

namespace kiv::daemon {

Envelope delta_envelope(const DigestUpdate& update) {
  return Envelope::make("digest_delta", records::to_json_value(update));
}

}  // namespace kiv::daemon
