#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace pelmora::base {
namespace {

constexpr ErrorKind kTestKind{"test kind"};
constexpr ErrorKind kOtherKind{"other kind"};

TEST(ErrorTest, KindsAreComparedByIdentityThroughWraps) {
  Error fixed(kTestKind);
  EXPECT_EQ(fixed.Text(), "test kind");
  EXPECT_TRUE(fixed.Is(kTestKind));
  EXPECT_FALSE(fixed.Is(kOtherKind));

  Error wrapped = Error::Wrap(Error::Wrap(fixed, "inner"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner: test kind");
  EXPECT_TRUE(Is(wrapped, kTestKind));
  EXPECT_EQ(wrapped.Kind(), nullptr);

  // A kind with the same name elsewhere is another error.
  constexpr ErrorKind kLookalike{"test kind"};
  EXPECT_FALSE(wrapped.Is(kLookalike));
}

TEST(ErrorTest, WrappingKeepsBothKinds) {
  Error cause(kOtherKind, "refused");
  Error e = Error::Wrapping(kTestKind, "test kind: refused", cause);
  EXPECT_EQ(e.Text(), "test kind: refused");
  EXPECT_TRUE(e.Is(kTestKind));
  EXPECT_TRUE(e.Is(kOtherKind));
}

TEST(ErrorTest, JoinLooksThroughEveryError) {
  Error e = Error::Join({Error("first"), Error(kOtherKind)});
  EXPECT_EQ(e.Text(), "first\nother kind");
  EXPECT_TRUE(e.Is(kOtherKind));
  EXPECT_FALSE(e.Is(kTestKind));
}

TEST(ErrorTest, ResultCarriesTheError) {
  auto fails = []() -> Result<int> { return Fail(kTestKind, "no"); };
  auto r = fails();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTestKind));
  EXPECT_EQ(ErrorText(r), "no");
  Status ok{};
  EXPECT_EQ(ErrorText(ok), "");
}

}  // namespace
}  // namespace pelmora::base
