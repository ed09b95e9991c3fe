// Table-driven checks of TOML reading and writing: a value given under the key `v`
// of a small TOML text is read as a record, and a record is written and compared
// with the table that a TOML text describes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"

namespace toml_cases {

inline std::unexpected<std::string> fails(std::string message) { return std::unexpected(std::move(message)); }

// The value of the key `v` of a TOML text.
inline kiv::records::ReadResult<kiv::records::TomlValue> value_of(std::string_view text) {
  auto table = kiv::records::parse_toml(text);
  if (!table) return std::unexpected(table.error());
  const toml::node* value = table->get("v");
  if (value == nullptr) return std::unexpected(kiv::records::ReadError{"the case holds no key `v`", std::nullopt});
  return kiv::records::TomlValue(*value);
}

// Reads the value of the key `v` of the text as a T, as a merged TOML value is read.
template <class T>
kiv::records::ReadResult<T> read_v(std::string_view text) {
  auto value = value_of(text);
  if (!value) return std::unexpected(value.error());
  return kiv::records::read_toml_value<T>(value->node());
}

template <class T>
struct ReadCase {
  std::string_view text;
  std::expected<T, std::string> expected;  // the record read, or the exact message
};

template <class T>
void expect_reads(std::span<const ReadCase<T>> cases) {
  for (const ReadCase<T>& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read_v<T>(c.text);
    if (c.expected) {
      if (!got) {
        ADD_FAILURE() << "failed: " << got.error().to_string();
        continue;
      }
      EXPECT_EQ(*got, *c.expected) << "read: " << kiv::records::debug_text(*got)
                                   << "\nwanted: " << kiv::records::debug_text(*c.expected);
    } else if (got) {
      ADD_FAILURE() << "read: " << kiv::records::debug_text(*got) << "\nwanted the failure: " << c.expected.error();
    } else {
      EXPECT_EQ(got.error().to_string(), c.expected.error());
    }
  }
}

template <class T>
struct WriteCase {
  T value;
  std::expected<std::string_view, std::string> written;  // TOML text of the table written, or the writer's message
};

template <class T>
void expect_writes(std::span<const WriteCase<T>> cases) {
  for (const WriteCase<T>& c : cases) {
    SCOPED_TRACE(kiv::records::debug_text(c.value));
    const auto got = kiv::records::to_toml_table(c.value);
    if (!c.written) {
      if (got) {
        ADD_FAILURE() << "wrote " << kiv::records::toml_debug_text(*got) << "\nwanted the failure: " << c.written.error();
      } else {
        EXPECT_EQ(got.error().message, c.written.error());
      }
      continue;
    }
    const auto wanted = kiv::records::parse_toml(*c.written);
    if (!wanted) {
      ADD_FAILURE() << "the expected text is no TOML: " << wanted.error().to_string();
      continue;
    }
    if (!got) {
      ADD_FAILURE() << "failed to write: " << got.error().message;
      continue;
    }
    EXPECT_TRUE(*got == *wanted) << "wrote:  " << kiv::records::toml_debug_text(*got)
                                 << "\nwanted: " << kiv::records::toml_debug_text(*wanted);
  }
}

}  // namespace toml_cases
