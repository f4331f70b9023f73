#include "shared/base/uuid.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsFourFormsAndWritesOne) {
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    auto r = Uuid::parse(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->to_string(), kCanonical);
  }
  auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.ok());
  EXPECT_TRUE(nil->is_nil());
}

TEST(Uuid, RefusesWithReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "invalid length: found 0"},
      {"67e55044", "invalid length: found 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 35"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(Uuid, NewV4CarriesVersionAndVariant) {
  auto a = Uuid::new_v4();
  auto b = Uuid::new_v4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->version(), 4);
  EXPECT_TRUE(a->is_rfc4122_variant());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace nolt_shared
