/*
 * Checks how an error grows a message as it is wrapped while staying recognisable underneath:
 * sentinels by identity, platform errors by their errno code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvo {
namespace {

const Error kFull = Error::sentinel("journal is full");

TEST(ErrorTest, WrapsAsContextColonInner) {
  const Error e = Error("disk gone").wrap("save state").wrap("enroll");
  EXPECT_EQ(e.message(), "enroll: save state: disk gone");
}

TEST(ErrorTest, SentinelRecognisedThroughWrapsNotByText) {
  const Error wrapped = kFull.wrap("store event").wrap("write");
  EXPECT_TRUE(isError(wrapped, kFull));
  EXPECT_TRUE(isError(kFull, kFull));
  // The same text is not the same error.
  EXPECT_FALSE(isError(Error("journal is full"), kFull));
  EXPECT_FALSE(isError(Error::sentinel("journal is full"), kFull));
}

TEST(ErrorTest, PlatformCodeSurvivesWrapping) {
  const Error e = Error::fromErrno("open /x", ENOENT).wrap("load");
  EXPECT_TRUE(isNotFound(e));
  EXPECT_FALSE(isNotFound(Error::fromErrno("open /x", EACCES)));
  // rfind with position 0 tests for a prefix; the system's own text for ENOENT follows it and is
  // left open.
  EXPECT_EQ(e.message().rfind("load: open /x: ", 0), 0u);
}

}  // namespace
}  // namespace korvo
