#include <string>

#include <fmt/format.h>

#include "kiv/records/codec.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/sys/file.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;

// The one-line TOML text of a scalar value; none for tables, arrays and the rest.
std::optional<std::string> scalar_text(const toml::node& node) {
  if (const auto* text = node.as_string()) return records::toml_basic_string(text->get());
  if (const auto* integer = node.as_integer()) return std::to_string(integer->get());
  if (const auto* flag = node.as_boolean()) return std::string(flag->get() ? "true" : "false");
  return std::nullopt;
}

}  // namespace

fs::path record_path(const fs::path& root, std::string_view name) { return root / fs::path(name) / "record.toml"; }

RegistryResult<AdapterRecord> read_record(const fs::path& root, std::string_view name) {
  const fs::path path = record_path(root, name);
  if (!sys::has_metadata(path)) return std::unexpected(RegistryError::not_registered(std::string(name)));
  auto text = sys::read_file_utf8(path);
  if (!text) return std::unexpected(RegistryError::io(std::move(text.error())));
  // The reader's message is not kept: the name says which record is broken.
  auto record = records::read_toml_text<AdapterRecord>(*text);
  if (!record) return std::unexpected(RegistryError::bad_record(std::string(name)));
  return std::move(*record);
}

records::WriteResult<std::string> record_text(const AdapterRecord& record) {
  // Written line by line rather than through a TOML formatter, which may put a
  // text holding line breaks over several lines.
  std::string text;
  std::optional<records::WriteError> error;
  records::for_each_field<AdapterRecord>([&](const auto& field) {
    if (error) return;
    auto node = records::to_toml_node(record.*(field.member));
    if (!node) {
      error = std::move(node.error());
      return;
    }
    auto value = scalar_text(**node);
    if (!value) {
      error = records::WriteError{fmt::format("`{}` has no one-line TOML form", field.key)};
      return;
    }
    text += field.key;
    text += " = ";
    text += *value;
    text += '\n';
  });
  if (error) return std::unexpected(std::move(*error));
  return text;
}

RegistryResult<void> write_record(const fs::path& root, const AdapterRecord& record) {
  auto text = record_text(record);
  if (!text) {
    return std::unexpected(RegistryError::bad_record(fmt::format("{}: {}", record.name, text.error().message)));
  }
  if (auto written = store::write_atomic(record_path(root, record.name), *text); !written) {
    return std::unexpected(RegistryError::io(std::move(written.error())));
  }
  return {};
}

}  // namespace kiv::runtime
