#include "kiv/daemon/codec.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string>
#include <string_view>

#include "kiv/records/json.hpp"

namespace kiv::daemon {
namespace {

// The most asked of the stream at once, so that what a peer announces is never
// asked for, nor touched, before it comes.
constexpr std::size_t kBodyPiece = 64 * 1024;

sys::IoError unexpected_eof() {
  return sys::IoError::custom(sys::IoErrorKind::UnexpectedEof, "stream ended before the frame was complete");
}

sys::IoError frame_too_large(std::uint64_t length) {
  return sys::IoError::custom(sys::IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", length));
}

// Fills buffer[0, size) from the reader, repeating interrupted reads.
sys::IoResult<void> read_exact(sys::ByteReader& reader, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = reader.read_some(buffer + done, size - done);
    if (!n) {
      if (n.error().kind == sys::IoErrorKind::Interrupted) continue;
      return sys::io_fail(std::move(n.error()));
    }
    if (*n == 0) return sys::io_fail(unexpected_eof());
    done += *n;
  }
  return {};
}

sys::IoResult<void> write_whole(sys::ByteWriter& writer, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = writer.write_some(bytes);
    if (!n) {
      if (n.error().kind == sys::IoErrorKind::Interrupted) continue;
      return sys::io_fail(std::move(n.error()));
    }
    if (*n == 0) return sys::io_fail(sys::IoError::custom(sys::IoErrorKind::Other, "failed to write the whole frame"));
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

}  // namespace

// In one buffer, so that it normally leaves in one write and the body is never
// copied behind its length.
sys::IoResult<std::string> encode_frame(const Envelope& envelope) {
  std::string frame(4, '\0');
  if (auto body = records::append_json_text(frame, envelope); !body) return sys::io_fail(frame_invalid_data(body.error()));
  const std::size_t body_size = frame.size() - 4;
  if (body_size > MAX_FRAME_LEN) return sys::io_fail(frame_too_large(body_size));
  const auto length = static_cast<std::uint32_t>(body_size);
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>((length >> 16) & 0xFF);
  frame[2] = static_cast<char>((length >> 8) & 0xFF);
  frame[3] = static_cast<char>(length & 0xFF);
  return frame;
}

sys::IoResult<void> write_encoded_frame(sys::ByteWriter& writer, std::string_view frame) {
  if (auto ok = write_whole(writer, frame); !ok) return ok;
  return writer.flush();
}

sys::IoResult<Envelope> read_frame(sys::ByteReader& reader) {
  std::array<unsigned char, 4> prefix{};
  if (auto ok = read_exact(reader, reinterpret_cast<char*>(prefix.data()), prefix.size()); !ok) {
    return sys::io_fail(ok.error());
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > MAX_FRAME_LEN) return sys::io_fail(frame_too_large(length));
  // The body lands where it is parsed, in storage the reader keeps from frame to
  // frame; that storage grows with the bytes that came, so a length prefix alone
  // makes the reader hold nothing of the announced size.
  records::ParsedJsonText body(length, records::ParsedJsonText::TextToCome{});
  for (std::size_t filled = 0; filled < length;) {
    const std::size_t piece = std::min<std::size_t>(length - filled, kBodyPiece);
    if (auto ok = read_exact(reader, body.room_for(filled, piece), piece); !ok) return sys::io_fail(ok.error());
    filled += piece;
  }
  body.parse_written();
  auto envelope = body.read<Envelope>();
  if (!envelope) return sys::io_fail(frame_invalid_data(envelope.error()));
  return std::move(*envelope);
}

sys::IoResult<void> write_frame(sys::ByteWriter& writer, const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) return sys::io_fail(std::move(frame.error()));
  return write_encoded_frame(writer, *frame);
}

sys::IoResult<void> write_frame(sys::ByteWriter& writer, Envelope&& envelope) {
  auto frame = encode_frame(envelope);
  envelope = Envelope{};
  if (!frame) return sys::io_fail(std::move(frame.error()));
  return write_encoded_frame(writer, *frame);
}

}  // namespace kiv::daemon
