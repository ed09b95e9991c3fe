// Frames on a byte stream: a 4-byte big-endian length, then one envelope as compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/daemon/frame.hpp"
#include "kiv/sys/byte_stream.hpp"
#include "kiv/sys/io_error.hpp"

namespace kiv::daemon {

// The largest body, in bytes; the 4 length bytes do not count.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16'777'216;

// Reads exactly one frame and nothing of the next one. The end of the stream before
// the frame is complete is UnexpectedEof; a body over the limit is left unread.
sys::IoResult<Envelope> read_frame(sys::ByteReader& reader);

// The whole frame, its length first, in one buffer; an envelope that cannot be
// encoded, or whose body is over the limit, is invalid data.
sys::IoResult<std::string> encode_frame(const Envelope& envelope);

// Writes an encoded frame and flushes.
sys::IoResult<void> write_encoded_frame(sys::ByteWriter& writer, std::string_view frame);

// Encodes the whole frame before writing any of it, so a refused frame leaves the
// stream untouched; then writes it and flushes.
sys::IoResult<void> write_frame(sys::ByteWriter& writer, const Envelope& envelope);
// The same for an envelope handed over, which is let go once the frame is encoded,
// before any of it is written: a peer that does not read holds up the frame alone.
sys::IoResult<void> write_frame(sys::ByteWriter& writer, Envelope&& envelope);

}  // namespace kiv::daemon
