// Every section record written into a TOML table reads back equal, over generated
// values at and off their defaults: profile application relies on it.
#include <gtest/gtest.h>

#include "generated_values.hpp"
#include "kiv/records/debug.hpp"
#include "kiv/records/toml.hpp"
#include "kiv/runtime/manifest_sections.hpp"

namespace {

using namespace kiv::runtime::manifest;

template <class T>
class SectionRoundTrip : public ::testing::Test {};

using Sections = ::testing::Types<Adapter, Identity, Digest, History, Inject, IdleTranslationBinary, SessionRole,
                                  Session, EnvVar, Update, Hint, Hook, Sensory, Drive, Tunnel, ShellCapability, Shell>;
TYPED_TEST_SUITE(SectionRoundTrip, Sections);

TYPED_TEST(SectionRoundTrip, WriteThenReadGivesAnEqualRecord) {
  generated::Generator generator(0x5eed + sizeof(TypeParam));
  for (int round = 0; round < 400; ++round) {
    const TypeParam value = generator.make<TypeParam>();
    const auto table = kiv::records::to_toml_table(value);
    ASSERT_TRUE(table) << table.error().message;
    const auto back = kiv::records::read_toml_value<TypeParam>(*table);
    ASSERT_TRUE(back) << back.error().to_string() << "\nwritten: " << kiv::records::toml_debug_text(*table);
    ASSERT_EQ(*back, value) << "value: " << kiv::records::debug_text(value)
                            << "\nwritten: " << kiv::records::toml_debug_text(*table)
                            << "\nread: " << kiv::records::debug_text(*back);
    const auto again = kiv::records::to_toml_table(*back);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again == *table) << kiv::records::toml_debug_text(*again);
  }
}

}  // namespace
