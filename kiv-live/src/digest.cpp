#include "kiv/live/digest.hpp"


#include "kiv/sys/file.hpp"
#include "kiv/sys/text.hpp"

namespace kiv::live {

LiveResult<std::vector<std::string>> fetch_transcript(const runtime::manifest::Digest& digest,
                                                      const std::optional<runtime::manifest::History>& history,
                                                      const runtime::Vars& vars, runtime::Duration timeout,
                                                      const std::optional<std::filesystem::path>& host_folder) {
  // An empty `source` still wins: it names the transcript, badly.
  const std::string* path_template = nullptr;
  if (digest.source) {
    path_template = &*digest.source;
  } else if (history && history->locate_template) {
    path_template = &*history->locate_template;
  } else {
    return std::unexpected(LiveError::no_source());
  }

  auto path = runtime::expand_placeholders(*path_template, vars);
  if (!path) return std::unexpected(LiveError::expand(std::move(path.error())));

  // The extractor reads the transcript as it is; it is never decoded here.
  auto transcript = sys::read_file(std::filesystem::path(*path));
  if (!transcript) return std::unexpected(LiveError::read(std::move(transcript.error())));

  runtime::Vars extractor_vars = vars;
  extractor_vars.insert_or_assign("source", *path);
  // The bytes are always given, so the extractor's standard input is a pipe even for
  // an empty transcript, closed once written.
  auto output = runtime::run_command(digest.extractor, extractor_vars, timeout, std::move(*transcript), host_folder);
  if (!output) return std::unexpected(LiveError::run(std::move(output.error())));
  if (!output->success()) return std::unexpected(LiveError::exit(output->code, std::move(output->stderr)));
  return stdout_lines(output->stdout);
}

const sys::IoError* system_error(const LiveError& error) {
  if (const sys::IoError* read = error.read_error()) return read;
  if (const runtime::RuntimeError* run = error.run_error()) return run->io();
  return nullptr;
}

std::vector<std::string> stdout_lines(std::string_view text) {
  // Counted first, so that the list is made once at its size: growing it would move
  // every line made so far, and hold the old list beside the new while it does.
  std::size_t count = 0;
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n', feed + 1)) ++count;
  if (!text.empty() && !text.ends_with('\n')) ++count;
  std::vector<std::string> lines;
  lines.reserve(count);
  sys::for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

}  // namespace kiv::live
