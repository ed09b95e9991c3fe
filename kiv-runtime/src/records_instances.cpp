// The one compilation of the readers, writers and debug texts of this component's records.
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/manifest_sections.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::records {

// Each TOML_RECORD line instantiates that record type's reader, writer and debug text in this one
// compilation, so every other unit that reads, writes or prints these types links against the
// copies made here.
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Adapter);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Identity);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Digest);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::History);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Inject);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::IdleTranslationBinary);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::SessionRole);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Session);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::EnvVar);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Update);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Hint);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Hook);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Sensory);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Drive);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Tunnel);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::ShellCapability);
KIV_INSTANTIATE_TOML_RECORD(runtime::manifest::Shell);
KIV_INSTANTIATE_TOML_RECORD(runtime::Manifest);
// ManifestError, DeferredManifest, RegistryError and RuntimeError get only a debug text here, with
// no TOML reader or writer.
KIV_INSTANTIATE_DEBUG_TEXT(runtime::ManifestError);
// AdapterRecord is read back by read_record through read_toml_text, and written by record_text
// field by field through for_each_field.
KIV_INSTANTIATE_TOML_RECORD(runtime::AdapterRecord);
KIV_INSTANTIATE_DEBUG_TEXT(runtime::DeferredManifest);
KIV_INSTANTIATE_DEBUG_TEXT(runtime::RegistryError);
KIV_INSTANTIATE_DEBUG_TEXT(runtime::RuntimeError);

}  // namespace kiv::records
