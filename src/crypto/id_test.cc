#include "crypto/id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "crypto/csrf.h"
#include "testing/assert_ok.h"

namespace vt::crypto {
namespace {

bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(IDTest, IdentifiersAreDistinct64DigitLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = GenerateID();
    ASSERT_OK(id);
    EXPECT_TRUE(IsLowerHex64(*id)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
    auto csrf = GenerateCSRFToken();
    ASSERT_OK(csrf);
    EXPECT_TRUE(IsLowerHex64(*csrf)) << *csrf;
    EXPECT_TRUE(seen.insert(*csrf).second) << "repeated " << *csrf;
  }
}

TEST(IDTest, RandomBytesHasRequestedLength) {
  for (size_t n : {size_t{0}, size_t{16}, size_t{64}, size_t{65}, size_t{5000}}) {
    auto b = RandomBytes(n);
    ASSERT_OK(b);
    EXPECT_EQ(b->size(), n);
  }
}

// Small draws come from a per-thread block of generator output; no two draws may share bytes,
// on one thread across block refills, between threads, or between a process and its fork.
TEST(IDTest, SmallDrawsNeverRepeatAcrossRefillsThreadsOrFork) {
  std::set<std::string> seen;
  std::mutex mu;
  auto draw = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto b = RandomBytes(24);  // not a divisor of the block: draws straddle refills
      ASSERT_OK(b);
      std::lock_guard lock(mu);
      EXPECT_TRUE(seen.insert(*b).second);
    }
  };
  std::thread a(draw, 500), b(draw, 500);
  a.join();
  b.join();
  draw(10);  // this thread's block is now partly used

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto child = RandomBytes(32);
    const std::string bytes = child ? *child : std::string(32, '\0');
    _exit(write(fds[1], bytes.data(), bytes.size()) == 32 ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(32, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), 32), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto parent = RandomBytes(32);
  ASSERT_OK(parent);
  EXPECT_NE(*parent, from_child);
}

TEST(IDTest, Sha256HexDigestsTheTextItself) {
  // The digest of a token is taken over its 64 hex characters, not the 32 bytes they encode.
  EXPECT_EQ(Sha256Hex(std::string(64, '0')),
            "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55");
  EXPECT_NE(Sha256Hex(std::string(64, '0')), Sha256Hex(std::string(32, '\0')));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vt::crypto
