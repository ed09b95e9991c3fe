// The hub's endpoint on a local socket, connecting to it, and the one-way hello
// that opens every connection.
#pragma once

#include <string_view>

#include "kiv/daemon/frame.hpp"
#include "kiv/sys/byte_stream.hpp"
#include "kiv/sys/local_socket.hpp"

namespace kiv::daemon {

sys::IoResult<sys::LocalListener> listen(std::string_view endpoint);

// Fails at once when nobody listens under the name; retrying is the caller's affair.
sys::IoResult<sys::LocalStream> connect_stream(std::string_view endpoint);

sys::IoResult<void> send_hello(sys::ByteWriter& stream, Role role);

// Reads the first frame and tests it as a hello; sends nothing back in any case.
sys::IoResult<Hello> read_hello(sys::ByteReader& stream, Role expected);

}  // namespace kiv::daemon
