/*
 * Checks that errors keep their identity, text and system number through wrapping and joining, and
 * that NIMBRA_TRY hands a failure up to the caller.
 */
#include "common/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace nimbra {
namespace {

const ErrorKind kTestKind{"test kind"};

TEST(Error, WrapKeepsIdentityAndChainsText) {
  Error e = Error(kTestKind).Wrap("open").Wrap("load");
  EXPECT_EQ(e.Message(), "load: open: test kind");
  EXPECT_TRUE(e.Is(kTestKind));
  EXPECT_FALSE(e.Is(ErrEOF));
}

TEST(Error, JoinMatchesEveryMemberAndSkipsEmpty) {
  Error j = Error::Join({Error(ErrEOF), Error(), Error::New("x"), Error(kTestKind)});
  // A default-made Error has a node with an empty text, which leaves the blank line between EOF
  // and x.
  EXPECT_EQ(j.Message(), "EOF\n\nx\ntest kind");
  EXPECT_TRUE(j.Is(ErrEOF));
  EXPECT_TRUE(j.Is(kTestKind));
  Error one = Error::Join({Error(ErrEOF)});
  EXPECT_EQ(one.Message(), "EOF");
  // Kinds found down wrapped lines and inside joins nested in them.
  Error deep = Error::Join({Error(ErrEOF).Wrap("a"), Error::Join({Error::New("y"), Error(kTestKind).Wrap("b")})})
                   .Wrap("outer")
                   .Wrap("outermost");
  EXPECT_TRUE(deep.Is(ErrEOF));
  EXPECT_TRUE(deep.Is(kTestKind));
  EXPECT_FALSE(deep.Is(ErrTimeout));
  // The number sits below a wrap, a join and another wrap.
  EXPECT_EQ(Error::Join({Error::New("p"), Error::FromErrno(EPIPE).Wrap("q")}).Wrap("r").Errno(), EPIPE);
}

TEST(Error, ErrnoMapping) {
  Error t = Error::FromErrno(ETIMEDOUT, "dial tcp 1.2.3.4:5");
  EXPECT_TRUE(t.Is(ErrTimeout));
  EXPECT_EQ(t.Message(), "dial tcp 1.2.3.4:5: i/o timeout");
  EXPECT_EQ(Error::FromErrno(ECONNREFUSED).Wrap("x").Errno(), ECONNREFUSED);
}

Result<int> Half(int v) {
  if (v % 2) return Failf("odd {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro names its temporary after the line number, so two uses in one scope need separate
  // lines. For 6, the first yields 3 and the second returns the error "odd 3".
  NIMBRA_TRY(int h, Half(v));
  NIMBRA_TRY(int q, Half(h));
  return q;
}

TEST(Error, TryMacroPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
}

}  // namespace
}  // namespace nimbra
