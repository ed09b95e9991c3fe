// One input/output error type for every operating-system and stream failure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::sys {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The name a kind prints under in debug texts ("NotFound", "InvalidData", ...).
std::string_view kind_name(IoErrorKind kind);

// The kind that an errno value stands for.
IoErrorKind kind_of_errno(int code);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;  // the errno value, when the failure came from the system
  std::string message;

  // From an errno value; the message is the system's own text for it.
  static IoError from_errno(int code);
  // From the current errno.
  static IoError last_os_error();
  // A failure of our own with a kind and a message, carrying no errno.
  static IoError custom(IoErrorKind kind, std::string message);

  // "message" for custom errors, "message (os error N)" for system ones.
  std::string to_string() const;
  // One-line structural text: Os { code: 2, kind: NotFound, message: "..." }
  // or Custom { kind: InvalidData, error: "..." }.
  std::string debug() const;

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Whether the system itself ran short (descriptors, memory, processes or threads:
// EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN) rather than the thing asked for being
// missing or unusable. Such a failure says nothing about a file's content, so
// whoever would take it for "absent" must pass it on instead. EAGAIN counts because
// the system's calls made here (spawning, starting threads, blocking reads) report
// only their limits with it.
bool is_resource_exhaustion(const IoError& error);

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<IoError> io_fail_errno() { return std::unexpected(IoError::last_os_error()); }

}  // namespace kiv::sys
