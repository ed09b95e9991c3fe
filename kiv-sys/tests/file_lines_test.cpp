#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/sys/file.hpp"
#include "kiv/sys/file_lines.hpp"
#include "kiv/sys/temp_dir.hpp"
#include "kiv/sys/text.hpp"

namespace {

using kiv::sys::FileLines;

// Every line of the file through FileLines, each copied before the next is asked for.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  auto lines = FileLines::open(path);
  EXPECT_TRUE(lines) << lines.error().to_string();
  std::vector<std::string> out;
  if (!lines) return out;
  for (;;) {
    auto line = lines->next();
    EXPECT_TRUE(line);
    if (!line || !*line) return out;
    out.emplace_back(**line);
  }
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view line : kiv::sys::split_lines(text)) out.emplace_back(line);
  return out;
}

// Lines are cut as split_lines cuts a text, whether they stand inside a block, across
// two, or are longer than one (just below and above its size, and many times it).
TEST(FileLines, CutsAsSplitLinesDoesAcrossAndBeyondTheBlock) {
  constexpr std::size_t kBlock = FileLines::kBlock;
  std::string small_lines;
  for (int i = 0; small_lines.size() < 3 * kBlock; ++i) small_lines += std::string(i % 97, 'a') + (i % 5 ? "\n" : "\r\n");
  const std::vector<std::string> texts = {
      "", "\n", "\n\n", "a", "a\n", "a\r\n", "a\r", "\r\n", "a\nb", "a\r\nb\r\n\r\nc\r",
      std::string(kBlock - 1, 'x') + "\n" + "tail", std::string(kBlock, 'x') + "\nnext\n",
      std::string(kBlock + 1, 'x') + "\r\nnext", std::string(kBlock - 2, 'x') + "\r\n",
      "head\n" + std::string(5 * kBlock + 3, 'y'), small_lines, small_lines + "last without a line feed",
      "first\n" + std::string(2 * kBlock, 'z') + "\n" + small_lines};
  auto dir = kiv::sys::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "log";
  for (const std::string& text : texts) {
    ASSERT_TRUE(kiv::sys::write_file(path, text));
    EXPECT_EQ(lines_of(path), split(text)) << text.size() << " bytes: " << kiv::sys::debug_quote(text.substr(0, 40));
  }
}

// The size at opening bounds the buffer of a line longer than the block.
TEST(FileLines, KnowsTheFilesSizeAtOpening) {
  auto dir = kiv::sys::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "log";
  ASSERT_TRUE(kiv::sys::write_file(path, std::string(100000, 'x') + "\n"));
  const auto lines = FileLines::open(path);
  ASSERT_TRUE(lines) << lines.error().to_string();
  EXPECT_EQ(lines->file_size(), 100001u);
}

TEST(FileLines, AMissingFileAndAFolderFail) {
  auto dir = kiv::sys::TempDir::create();
  ASSERT_TRUE(dir);
  EXPECT_EQ(FileLines::open(dir->path() / "missing").error().kind, kiv::sys::IoErrorKind::NotFound);
  EXPECT_EQ(FileLines::open(dir->path()).error().kind, kiv::sys::IoErrorKind::IsADirectory);
}

}  // namespace
