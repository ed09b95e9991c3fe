// Compiles the readers, writers and debug text of a declared value once, in the
// component that declares it, instead of in every file that reads or writes it.
//
// At the end of the header that declares the value, inside namespace kiv::records,
// after including json.hpp or toml.hpp for the format it is read and written in:
//
//   KIV_EXTERN_JSON_RECORD(term::Digest);
//   KIV_EXTERN_TOML_RECORD(runtime::Manifest);
//   KIV_EXTERN_DEBUG_TEXT(runtime::ManifestError);   // only shown, never read or written
//
// and once in one source file of that component, with the same arguments:
//
//   KIV_INSTANTIATE_JSON_RECORD(term::Digest);
//
// Every other file then calls the component's copies; a value declared without
// these stays usable, compiled where it is used.
#pragma once

#include "kiv/records/codec.hpp"
#include "kiv/records/debug.hpp"

// The readers of the JSON tape and of generic JSON values, the writer and the debug
// text. The thin entry points over them (read_json_text, read_json_value,
// write_json_text) stay where they are used.
#define KIV_RECORDS_JSON_INSTANCES_(prefix, T)                                                               \
  prefix ::kiv::records::ReadResult<T> read_value<T, ::kiv::records::JsonTapeView>(                          \
      const ::kiv::records::JsonTapeView&);                                                                  \
  prefix ::kiv::records::ReadResult<T> read_value<T, ::kiv::records::JsonValueView>(                         \
      const ::kiv::records::JsonValueView&);                                                                 \
  prefix ::kiv::records::Json to_json_value<T>(const T&);                                                    \
  prefix std::string debug_text<T>(const T&)

// The reader of TOML values, the writer and the debug text; the thin entry points
// over them (read_toml_text, read_toml_value, to_toml_table) stay where they are used.
#define KIV_RECORDS_TOML_INSTANCES_(prefix, T)                                                               \
  prefix ::kiv::records::ReadResult<T> read_value<T, ::kiv::records::TomlView>(                              \
      const ::kiv::records::TomlView&);                                                                      \
  prefix ::kiv::records::WriteResult<std::unique_ptr<::toml::node>> to_toml_node<T>(const T&);               \
  prefix std::string debug_text<T>(const T&)

#define KIV_EXTERN_JSON_RECORD(T) KIV_RECORDS_JSON_INSTANCES_(extern template, T)
#define KIV_INSTANTIATE_JSON_RECORD(T) KIV_RECORDS_JSON_INSTANCES_(template, T)

#define KIV_EXTERN_TOML_RECORD(T) KIV_RECORDS_TOML_INSTANCES_(extern template, T)
#define KIV_INSTANTIATE_TOML_RECORD(T) KIV_RECORDS_TOML_INSTANCES_(template, T)

#define KIV_EXTERN_DEBUG_TEXT(T) extern template std::string debug_text<T>(const T&)
#define KIV_INSTANTIATE_DEBUG_TEXT(T) template std::string debug_text<T>(const T&)
