// Test fixture for the store's record families: a fresh, migrated database file in a temp dir,
// a fake clock and a silenced process log.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"
#include "store/store.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::store {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([](base::LogStream, std::string_view) {});
    auto s = Store::Open(dir_.Join("vantrell.db"), {.clock = &clock_});
    ASSERT_OK(s);
    store_ = std::move(s).value();
  }
  void TearDown() override {
    store_.reset();
    base::SetLogSink(nullptr);
  }
  Store& db() { return *store_; }

  vt::testing::TempDir dir_;
  vt::testing::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::unique_ptr<Store> store_;
};

}  // namespace vt::store
