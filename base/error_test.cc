/*
 * Pins the text and the identity rules of Error values. The tests build small errors, wrap or join
 * them, then ask the outermost one for its message and for what Is, IsNotExist, IsPermission and
 * Errno find among its causes. Messages are compared as whole strings, so a changed separator or
 * word fails here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pelmor::base {
namespace {

inline constexpr Sentinel kErrInvalid{"manifest: invalid"};
inline constexpr Sentinel kErrOther{"other"};

TEST(ErrorTest, WrapfReproducesGoText) {
  Error inner = Errorf("inner");
  Error outer = Wrapf(inner, "install: fetch {}", "x");
  EXPECT_EQ(outer.message(), "install: fetch x: inner");
  // Is looks from the outside in: outer finds inner among its causes, while inner knows nothing of
  // outer.
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_EQ(fmt::format("pair: {}", outer), "pair: install: fetch x: inner");
}

TEST(ErrorTest, SentinelIdentityThroughTheChain) {
  Error base(kErrInvalid);
  EXPECT_EQ(base.message(), "manifest: invalid");
  Error wrapped = Wrapf(Wrapf(base, "name"), "catalog");
  EXPECT_TRUE(wrapped.Is(kErrInvalid));
  EXPECT_FALSE(wrapped.Is(kErrOther));
  // Same text is not the same error.
  EXPECT_FALSE(Errorf("manifest: invalid").Is(kErrInvalid));
}

TEST(ErrorTest, TwoCauseWrapFindsBoth) {
  Error first(kErrInvalid);
  Error second = Error::FromErrno(ENOENT, "open", "/x");
  // Wrapping adds nothing from the causes to the text, so the format call must spell out both.
  Error both = Error::Wrapping(fmt::format("{}: {}", first, second), {first, second});
  EXPECT_EQ(both.message(), "manifest: invalid: open /x: no such file or directory");
  EXPECT_TRUE(both.Is(kErrInvalid));
  EXPECT_TRUE(both.IsNotExist());
}

TEST(ErrorTest, ErrnoClassification) {
  struct Case {
    int errno_value;
    bool not_exist;
    bool permission;
  } cases[] = {{ENOENT, true, false},
               {EACCES, false, true},
               {EPERM, false, true},
               {EEXIST, false, false},
               {EIO, false, false}};
  for (const Case& c : cases) {
    // The extra wrap makes each answer come from a cause, not from the outermost error.
    Error error = Wrapf(Error::FromErrno(c.errno_value, "open", "/p"), "ctx");
    EXPECT_EQ(error.IsNotExist(), c.not_exist) << c.errno_value;
    EXPECT_EQ(error.IsPermission(), c.permission) << c.errno_value;
    EXPECT_EQ(error.Errno(), c.errno_value);
  }
  EXPECT_TRUE(Wrapf(Error(kErrNotExist), "read").IsNotExist());
  EXPECT_EQ(Error::FromErrno(EACCES, "open", "/a").message(), "open /a: permission denied");
  EXPECT_EQ(Error::FromErrno(EACCES).message(), "permission denied");
}

TEST(ErrorTest, JoinAsGo) {
  EXPECT_TRUE(Join({}));
  Status joined = Join({Errorf("a"), Error(kErrInvalid), Errorf("")});
  ASSERT_FALSE(joined);
  // Newlines stand between the texts, not after each: the last one here precedes the empty third
  // text.
  EXPECT_EQ(joined.error().message(), "a\nmanifest: invalid\n");
  EXPECT_TRUE(joined.error().Is(kErrInvalid));
  EXPECT_EQ(Join({Errorf(""), Errorf("b")}).error().message(), "\nb");
  EXPECT_EQ(MessageOf(joined), "a\nmanifest: invalid\n");
  EXPECT_EQ(MessageOf(Status{}), "");
}

}  // namespace
}  // namespace pelmor::base
