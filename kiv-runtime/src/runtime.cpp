#include "kiv/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "kiv/sys/fatal.hpp"
#include "kiv/sys/fd.hpp"
#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// While the child runs, it is asked at least this often whether it has exited.
constexpr nanoseconds kPollInterval = std::chrono::milliseconds(20);

// Digits of a fraction below one unit (`width` decimal places), trailing zeros dropped.
std::string fraction_text(std::uint32_t value, int width) {
  if (value == 0) return {};
  std::string digits = fmt::format("{:0{}}", value, width);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// Length of the UTF-8 unit that starts with `lead`, as its lead byte announces it.
std::size_t announced_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether the character whose bytes are `unit` is white space. Invalid bytes never
// are; they stay ordinary characters of their word.
bool is_white_space_unit(std::string_view unit) {
  if (unit.size() == 1) {
    const auto byte = static_cast<unsigned char>(unit[0]);
    return byte < 0x80 && sys::is_white_space(static_cast<char32_t>(byte));
  }
  if (!sys::is_valid_utf8(unit)) return false;
  std::size_t pos = 0;
  return sys::is_white_space(sys::next_code_point(unit, pos));
}

// The first `count` characters of the text; bytes that do not start a character
// count with the character before them, so that any input is cut safely.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (seen == count) break;
    ++seen;
  }
  return text.substr(0, end);
}

Clock::time_point deadline_after(Clock::time_point start, nanoseconds limit) {
  if (limit > Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}

RunResult<RunOutput> io_failure(sys::IoError error) { return std::unexpected(RuntimeError(std::move(error))); }

// Writes every byte to the child's standard input on a thread of its own, then closes
// it. Write errors (a child that stopped reading) end the writing and are not reported.
std::optional<sys::IoError> start_writer(sys::OwnedFd pipe, std::string input) {
  auto fd = std::make_shared<sys::OwnedFd>(std::move(pipe));
  auto bytes = std::make_shared<const std::string>(std::move(input));
  return sys::spawn_detached([fd, bytes] {
    sys::block_sigpipe_in_this_thread();
    (void)sys::write_all(fd->get(), *bytes);
    fd->reset();
  });
}

using Captures = std::array<sys::OutputCapture, 2>;

// Drops what was captured on a thread of its own: handing a gigabyte back to the
// system takes tens of milliseconds, for which a time limit has no room.
void drop_aside(Captures& captures) {
  auto held = std::make_shared<Captures>(std::move(captures));
  // When no thread can start, the bytes are dropped here instead.
  (void)sys::spawn_detached([held = std::move(held)]() mutable { held.reset(); });
}

// Ends the child's whole group and reaps it (a failed kill leaves nothing better to
// do), then drops what was captured.
void stop(sys::Child& child, Captures& captures) {
  (void)child.kill_group();
  (void)child.wait();
  drop_aside(captures);
}

// What the child printed, as it was read. Output that is not valid UTF-8 counts as
// no output at all; its bytes are dropped like any others thrown away.
RunOutput handed_over(Captures& captures, std::optional<std::int32_t> code) {
  RunOutput output;
  output.code = code;
  if (captures[0].valid_utf8()) output.stdout = captures[0].take();
  if (captures[1].valid_utf8()) output.stderr = captures[1].take();
  if (!captures[0].valid_utf8() || !captures[1].valid_utf8()) drop_aside(captures);
  return output;
}

// The refusal of a stream that passed its limit.
sys::IoError over_limit(std::string_view stream, std::size_t limit) {
  return sys::IoError::custom(sys::IoErrorKind::InvalidData,
                              fmt::format("{} passed its limit of {} bytes", stream, limit));
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
  if (secs > (kMax - nanos) / 1'000'000'000) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(secs * 1'000'000'000 + nanos));
}

std::string Duration::debug() const {
  if (secs > 0) return fmt::format("{}{}s", secs, fraction_text(nanos, 9));
  if (nanos >= 1'000'000) return fmt::format("{}{}ms", nanos / 1'000'000, fraction_text(nanos % 1'000'000, 6));
  if (nanos >= 1'000) return fmt::format("{}{}\u00B5s", nanos / 1'000, fraction_text(nanos % 1'000, 3));
  return fmt::format("{}ns", nanos);
}

std::vector<std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool present = false;
  for (std::size_t pos = 0; pos < command.size();) {
    const std::size_t length =
        std::min(announced_length(static_cast<unsigned char>(command[pos])), command.size() - pos);
    const std::string_view unit = command.substr(pos, length);
    pos += length;
    if (unit == "\"") {
      quoted = !quoted;
      present = true;
    } else if (!quoted && is_white_space_unit(unit)) {
      if (present) {
        words.push_back(std::move(word));
        word.clear();
        present = false;
      }
    } else {
      word += unit;
      present = true;
    }
  }
  if (present) words.push_back(std::move(word));
  return words;
}

RunResult<std::string> expand_placeholders(std::string_view template_text, const Vars& vars) {
  std::string result;
  result.reserve(template_text.size());
  std::string_view rest = template_text;
  for (;;) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      result += rest;
      return result;
    }
    result += rest.substr(0, open);
    const std::string_view after = rest.substr(open + 1);
    const std::size_t close = after.find('}');
    if (close == std::string_view::npos) {
      return std::unexpected(
          RuntimeError(Placeholder{std::string(first_characters(after, 16)), std::string(template_text)}));
    }
    const std::string key(after.substr(0, close));
    const auto value = vars.find(key);
    if (value == vars.end()) return std::unexpected(RuntimeError(Placeholder{key, std::string(template_text)}));
    result += value->second;
    rest = after.substr(close + 1);
  }
}

RunResult<std::vector<std::string>> expand_command(std::string_view command, const Vars& vars) {
  std::vector<std::string> words = split_words(command);
  for (std::string& word : words) {
    auto expanded = expand_placeholders(word, vars);
    if (!expanded) {
      return std::unexpected(
          RuntimeError(Placeholder{expanded.error().placeholder()->placeholder, std::string(command)}));
    }
    word = std::move(*expanded);
  }
  return words;
}

std::string resolve_program(std::string_view program, const std::filesystem::path& host_folder) {
  namespace fs = std::filesystem;
  const fs::path word(program);
  // A candidate holding a NUL is no file (the query would test the path cut short
  // there); the word then goes on unchanged and its start is refused.
  const fs::path first = host_folder / word;  // an absolute word replaces the folder
  if (sys::is_regular_file(first)) return first.string();
  const std::string name = word.filename().string();
  if (name.find('.', 1) == std::string::npos) {
    const fs::path second = host_folder / fmt::format("{}.exe", program);
    if (sys::is_regular_file(second)) return second.string();
  }
  return std::string(program);
}

RunResult<RunOutput> wait_with_timeout(sys::Child child, Duration timeout, std::string command_line,
                                       const OutputLimits& limits) {
  Captures captures{sys::OutputCapture(child.take_stdout(), limits.stdout_bytes),
                    sys::OutputCapture(child.take_stderr(), limits.stderr_bytes)};
  constexpr std::array<std::string_view, 2> kStreams{"standard output", "standard error"};
  const Clock::time_point deadline = deadline_after(Clock::now(), timeout.to_chrono());
  auto status = child.try_wait();
  bool looked_last = false;
  for (;;) {
    if (!status) {
      stop(child, captures);
      return io_failure(std::move(status.error()));
    }
    for (std::size_t i = 0; i < captures.size(); ++i) {
      if (!captures[i].over_limit()) continue;
      const std::size_t limit = captures[i].limit();
      stop(child, captures);
      return io_failure(over_limit(kStreams[i], limit));
    }
    const bool exited = status->has_value();
    if (exited && captures[0].finished() && captures[1].finished()) {
      const std::optional<std::int32_t> code = (*status)->code;
      (void)child.wait();  // reaps the zombie; its status is already known
      return handed_over(captures, code);
    }
    // A descendant may hold the pipes open after the child is gone: the output gets
    // until the deadline, no longer.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      // The child may have exited in time with its last bytes still in the pipes,
      // this thread having had no turn to read them: a last look, which waits for
      // nothing, lets such a run end as it would have.
      if (!looked_last) {
        looked_last = true;
        status = child.try_wait();
        if (status && status->has_value()) {
          for (sys::OutputCapture& capture : captures) capture.read_held();
        }
        continue;
      }
      stop(child, captures);
      return std::unexpected(RuntimeError(Timeout{std::move(command_line), timeout}));
    }
    const nanoseconds left = deadline - now;
    status = child.wait_for(exited ? left : std::min(kPollInterval, left), captures);
  }
}

RunResult<RunOutput> run_command(std::string_view command, const Vars& vars, Duration timeout,
                                 std::optional<std::string> input,
                                 const std::optional<std::filesystem::path>& host_folder,
                                 const OutputLimits& limits) {
  auto words = expand_command(command, vars);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return std::unexpected(RuntimeError(EmptyCommand{}));

  std::string command_line;
  for (std::size_t i = 0; i < words->size(); ++i) {
    if (i > 0) command_line += ' ';
    command_line += (*words)[i];
  }
  const std::string program = host_folder ? resolve_program(words->front(), *host_folder) : words->front();
  const std::vector<std::string> args(words->begin() + 1, words->end());

  auto child = sys::Child::spawn(program, args, input.has_value());
  if (!child) return io_failure(std::move(child.error()));
  if (input) {
    if (auto error = start_writer(child->take_stdin(), std::move(*input))) return io_failure(std::move(*error));
  }
  return wait_with_timeout(std::move(*child), timeout, std::move(command_line), limits);
}

}  // namespace kiv::runtime
