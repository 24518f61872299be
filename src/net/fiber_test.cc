#include "net/fiber.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vt::net::internal {
namespace {

// A fiber suspended on one thread carries on, with its frames intact, on another.
TEST(FiberTest, SuspendsAndResumesOnAnotherThread) {
  std::vector<std::string> steps;
  Fiber* self = nullptr;
  Fiber fiber(
      [&] {
        std::string local = "kept";
        for (int i = 0; i < 3; ++i) {
          steps.push_back(local + std::to_string(i));
          self->Suspend();
        }
        steps.push_back("end");
      },
      64 << 10);
  self = &fiber;
  fiber.Resume();
  EXPECT_FALSE(fiber.done());
  for (int i = 0; i < 3; ++i) {
    std::thread([&] { fiber.Resume(); }).join();
  }
  EXPECT_TRUE(fiber.done());
  EXPECT_EQ(steps, (std::vector<std::string>{"kept0", "kept1", "kept2", "end"}));
  fiber.Resume();  // a fiber that has ended stays ended
  EXPECT_EQ(steps.size(), 4u);
}

// An exception the body lets out reaches the thread that resumed it, once the body has ended.
TEST(FiberTest, ExceptionReachesTheResumer) {
  Fiber* self = nullptr;
  Fiber fiber(
      [&] {
        self->Suspend();
        throw std::runtime_error("broken");
      },
      64 << 10);
  self = &fiber;
  fiber.Resume();
  EXPECT_THROW(fiber.Resume(), std::runtime_error);
  EXPECT_TRUE(fiber.done());
}

}  // namespace
}  // namespace vt::net::internal
