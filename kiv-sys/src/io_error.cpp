/*
 * Builds IoError values from errno codes or from a kind and a message, and renders them: to_string
 * as the message with the code appended, debug as an Os or Custom record with the kind's name and
 * the quoted message. kind_of_errno sorts codes into the kinds that kind_name spells, and
 * is_resource_exhaustion picks out the failures that tell of the system running short rather than
 * of the request.
 */
#include "kiv/sys/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "kiv/sys/text.hpp"

namespace kiv::sys {

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumeration.
  return "Other";
}

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EAGAIN is WouldBlock here, and is_resource_exhaustion below also takes it for a shortage.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINVAL:
    case ENAMETOOLONG: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // Unlisted codes, EMFILE and ENOSPC among them, become Other; the code itself stays in
    // os_code.
    default: return IoErrorKind::Other;
  }
}

bool is_resource_exhaustion(const IoError& error) {
  if (error.kind == IoErrorKind::OutOfMemory) return true;
  // Apart from OutOfMemory, an error without an OS code never counts as exhaustion.
  if (!error.os_code) return false;
  switch (*error.os_code) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN: return true;
    default: return false;
  }
}

IoError IoError::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The text is copied into the error's message before buffer goes out of scope.
  return IoError{kind_of_errno(code), code, text};
}

// errno is read here, so this must come right after the failing call, before anything that may
// change it.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, std::nullopt, std::move(message)};
}

std::string IoError::to_string() const {
  // A message m with code c gives "m (os error c)".
  if (os_code) return message + " (os error " + std::to_string(*os_code) + ")";
  return message;
}

std::string IoError::debug() const {
  if (os_code) {
    return "Os { code: " + std::to_string(*os_code) + ", kind: " + std::string(kind_name(kind)) +
           ", message: " + debug_quote(message) + " }";
  }
  return "Custom { kind: " + std::string(kind_name(kind)) + ", error: " + debug_quote(message) + " }";
}

}  // namespace kiv::sys
