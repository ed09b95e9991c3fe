/*
 * Builds, writes and reads the session status record. write_info turns the record into compact
 * JSON text and hands it to write_atomic for folder/info.json, reporting a failure to serialize as
 * InvalidData. read_info_checked reads and parses up to kReadAttempts times and returns the first
 * record that parses. read_info turns every failure into none.
 */
#include "kiv/store/info.hpp"

#include "kiv/records/json.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/sys/file.hpp"

namespace kiv::store {

namespace {
constexpr int kReadAttempts = 5;
}

InfoJson InfoJson::make_new(std::string id, std::string started, std::uint32_t pid, std::string session_id,
                            std::string state) {
  InfoJson info;
  info.id = std::move(id);
  info.started = std::move(started);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = std::move(state);
  return info;
}

sys::IoResult<void> write_info(const std::filesystem::path& folder, const InfoJson& info) {
  auto bytes = records::write_json_text(info);
  if (!bytes) return sys::io_fail(sys::IoError::custom(sys::IoErrorKind::InvalidData, bytes.error().message));
  return write_atomic(folder / "info.json", *bytes);
}

std::optional<InfoJson> read_info(const std::filesystem::path& folder) {
  auto info = read_info_checked(folder);
  return info ? std::move(*info) : std::nullopt;
}

sys::IoResult<std::optional<InfoJson>> read_info_checked(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "info.json";
  std::optional<sys::IoError> exhausted;
  // A writer replaces the file in one rename, so a failed attempt is simply tried again.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto bytes = sys::read_file(path);
    if (!bytes) {
      // Only resource-exhaustion failures are kept, the latest one winning. Five missing-file or
      // bad-JSON attempts give none, while a single EMFILE among five failures makes that error
      // the result.
      if (sys::is_resource_exhaustion(bytes.error())) exhausted = std::move(bytes.error());
      continue;
    }
    auto info = records::read_json_text<InfoJson>(*bytes);
    if (info) return std::move(*info);
  }
  if (exhausted) return sys::io_fail(std::move(*exhausted));
  return std::nullopt;
}

}  // namespace kiv::store
