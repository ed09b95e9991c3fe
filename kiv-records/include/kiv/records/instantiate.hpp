// Compiles the readers, writers and debug text of a declared value once, in the
// component that declares it, instead of in every file that reads or writes it.
//
// At the end of the header that declares the value, inside namespace kiv::records,
// after including json.hpp or toml.hpp for the format it is read and written in:
//
//   KIV_EXTERN_JSON_RECORD(term::Digest)
//   KIV_EXTERN_TOML_RECORD(runtime::Manifest)
//   KIV_EXTERN_DEBUG_TEXT(runtime::ManifestError)   // only shown, never read or written
//
// and once in one source file of that component, with the same arguments:
//
//   KIV_INSTANTIATE_JSON_RECORD(term::Digest)
//
// Every other file then calls the component's copies; a value declared without
// these stays usable, compiled where it is used.
#pragma once

#include "kiv/records/codec.hpp"
#include "kiv/records/debug.hpp"

// The JSON readers (text, tape and generic value), the writers and the debug text.
#define KIV_RECORDS_JSON_INSTANCES_(prefix, T)                                                               \
  prefix ::kiv::records::ReadResult<T> read_value<T, ::kiv::records::JsonTapeView>(                          \
      const ::kiv::records::JsonTapeView&);                                                                  \
  prefix ::kiv::records::ReadResult<T> read_value<T, ::kiv::records::JsonValueView>(                         \
      const ::kiv::records::JsonValueView&);                                                                 \
  prefix ::kiv::records::ReadResult<T> read_json_text<T>(std::string_view);                                  \
  prefix ::kiv::records::ReadResult<T> read_json_value<T>(const ::kiv::records::Json&);                      \
  prefix ::kiv::records::Json to_json_value<T>(const T&);                                                    \
  prefix ::kiv::records::WriteResult<std::string> write_json_text<T>(const T&);                              \
  prefix std::string debug_text<T>(const T&)

// The TOML readers (text and value), the writers and the debug text.
#define KIV_RECORDS_TOML_INSTANCES_(prefix, T)                                                               \
  prefix ::kiv::records::ReadResult<T> read_value<T, ::kiv::records::TomlView>(const ::kiv::records::TomlView&); \
  prefix ::kiv::records::ReadResult<T> read_toml_value<T>(const ::toml::node&);                              \
  prefix ::kiv::records::ReadResult<T> read_toml_text<T>(std::string_view);                                  \
  prefix ::kiv::records::WriteResult<std::unique_ptr<::toml::node>> to_toml_node<T>(const T&);               \
  prefix ::kiv::records::WriteResult<::toml::table> to_toml_table<T>(const T&);                              \
  prefix std::string debug_text<T>(const T&)

#define KIV_EXTERN_JSON_RECORD(T) KIV_RECORDS_JSON_INSTANCES_(extern template, T)
#define KIV_INSTANTIATE_JSON_RECORD(T) KIV_RECORDS_JSON_INSTANCES_(template, T)

#define KIV_EXTERN_TOML_RECORD(T) KIV_RECORDS_TOML_INSTANCES_(extern template, T)
#define KIV_INSTANTIATE_TOML_RECORD(T) KIV_RECORDS_TOML_INSTANCES_(template, T)

#define KIV_EXTERN_DEBUG_TEXT(T) extern template std::string debug_text<T>(const T&)
#define KIV_INSTANTIATE_DEBUG_TEXT(T) template std::string debug_text<T>(const T&)
