#include "base/resident.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/encoding.h"

namespace korvo {
namespace {

// Resident pages of files, from /proc/self/status.
long residentFileKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

struct Shape {
  virtual ~Shape() = default;
  virtual std::string name() const = 0;
};
struct Square : Shape {
  std::string name() const override { return "square"; }
};

// The pages let go of come back as they are used: code of the program and
// of its libraries, constants, and relocated tables (virtual calls, which
// read the relocated constants the release must leave alone) all still work.
TEST(ResidentTest, ReleasedCodeComesBackOnUse) {
  const long before = residentFileKiB();
  const std::size_t released = releaseCodePages();
  EXPECT_GT(released, 0u);
  EXPECT_LT(residentFileKiB(), before);

  for (int round = 0; round < 2; ++round) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
    EXPECT_EQ(hexEncode(digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::unique_ptr<Shape> shape = std::make_unique<Square>();
    EXPECT_EQ(shape->name(), "square");
    std::ostringstream text;
    text << 42 << ' ' << 2.5;
    EXPECT_EQ(text.str(), "42 2.5");
    releaseCodePages();
  }
}

// A trim comes once per burst, after its end: not for a trickle, not while
// the burst goes on, and not again until another burst has come.
TEST(ResidentTest, TrimsOnceWhenABurstIsOver) {
  int trims = 0;
  TrimAfterBurst trim(100, 10, [&] { ++trims; });
  struct Tick {
    std::uint64_t total;
    bool trims;
  };
  const Tick ticks[] = {
      {5, false},    {14, false},  {23, false},   // a trickle: 9 per tick
      {60, false},   {120, false},                // a burst goes on
      {125, true},                                // and is over
      {126, false},  {200, false},                // the next one is small
      {205, false},  {310, false}, {310, true},   // another, over at once
      {310, false},
  };
  int want = 0;
  for (const Tick& t : ticks) {
    EXPECT_EQ(trim.settle(t.total), t.trims) << "at " << t.total;
    want += t.trims ? 1 : 0;
    EXPECT_EQ(trims, want);
  }
}

}  // namespace
}  // namespace korvo
