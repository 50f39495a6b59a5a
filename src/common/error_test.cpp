/*
 * Tests fix how Error prints and matches: a coded error prints as "[code] description", with its
 * cause, coded or plain, on the next line. Coded errors match by code alone, whatever their words,
 * fatal flag or cause, and plain errors match by their text. WithCause returns a new error and
 * leaves the receiver without a cause.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(ErrorTest, CodedTextForms) {
  EXPECT_EQ(Error::Coded(104, "Request timed out", false).Message(), "[104] Request timed out");
  // The cause follows after a single newline, with no prefix of its own.
  EXPECT_EQ(Error::Coded(500, "Download refused", true, Error("disk full")).Message(),
            "[500] Download refused\ndisk full");
  // A coded cause prints in its own coded form.
  Error inner = Error::Coded(101, "Bad status", false, Error("403 Forbidden"));
  EXPECT_EQ(Error::Coded(100, "Part failed", false, inner).Message(),
            "[100] Part failed\n[101] Bad status\n403 Forbidden");
  EXPECT_EQ(Error("plain text").Message(), "plain text");
}

TEST(ErrorTest, CodedRecordsMatchByCodeNotThroughCause) {
  Error timeout = Error::Coded(104, "Request timed out", false);
  Error network = Error::Coded(103, "Network error", false);

  // The same code 104 matches even though the description and the fatal flag differ.
  EXPECT_TRUE(timeout.Is(Error::Coded(104, "other words", true)));
  EXPECT_TRUE(timeout.WithCause(Error("read: reset")).Is(timeout));
  EXPECT_FALSE(timeout.Is(network));
  // The cause is never looked into, coded or plain.
  EXPECT_FALSE(network.WithCause(timeout).Is(timeout));
  EXPECT_FALSE(network.WithCause(Error("eof")).Is(Error("eof")));
  // A plain error with the description's text is not the coded record.
  EXPECT_FALSE(timeout.Is(Error("Request timed out")));
  EXPECT_FALSE(Error("Request timed out").Is(timeout));
}

TEST(ErrorTest, PlainErrorsMatchByText) {
  EXPECT_TRUE(Error("context canceled").Is(Error("context canceled")));
  EXPECT_FALSE(Error("context canceled").Is(Error("context deadline exceeded")));
}

TEST(ErrorTest, WithCauseLeavesTheOriginalUnchanged) {
  const Error base = Error::Coded(400, "Download not allowed", true);
  Error withCause = base.WithCause(Error("watermark"));
  EXPECT_EQ(base.Cause(), nullptr);
  ASSERT_NE(withCause.Cause(), nullptr);
  EXPECT_EQ(withCause.Cause()->Message(), "watermark");
  EXPECT_TRUE(withCause.IsFatal());
  EXPECT_EQ(withCause.Code(), 400);
  // Passing std::nullopt gives an error with no cause, so the message loses its second line.
  EXPECT_EQ(withCause.WithCause(std::nullopt).Message(), "[400] Download not allowed");
}

}  // namespace
}  // namespace tandrel
