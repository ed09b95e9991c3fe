// Every section record written into a TOML table reads back equal, over generated
// values at and off their defaults: profile application relies on it.
#include <gtest/gtest.h>

#include "generated_values.hpp"
#include "kiv/runtime/manifest_sections.hpp"

namespace {

using namespace kiv::runtime::manifest;

template <class T>
class SectionRoundTrip : public ::testing::Test {};

using Sections = ::testing::Types<Adapter, Identity, Digest, History, Inject, IdleTranslationBinary, SessionRole,
                                  Session, EnvVar, Update, Hint, Hook, Sensory, Drive, Tunnel, ShellCapability, Shell>;
TYPED_TEST_SUITE(SectionRoundTrip, Sections);

TYPED_TEST(SectionRoundTrip, WriteThenReadGivesAnEqualRecord) {
  generated::expect_round_trips<TypeParam>(0x5eed + sizeof(TypeParam), 400);
}

}  // namespace
