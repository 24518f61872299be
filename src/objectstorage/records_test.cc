/*
 * Pins the JSON form of the records: which members are left out, the order of the text, and what
 * the decoder accepts or refuses. Encoded records are compared as whole strings, so a reordered or
 * renamed member fails too.
 */
#include "objectstorage/records.h"

#include <gtest/gtest.h>

#include "testing/assert_ok.h"

namespace vt::objectstorage {
namespace {

std::string Text(const base::Json& j) { return *base::WriteJSON(j); }

TEST(RecordsTest, OmittedMembersAndExplicitFalse) {
  ProvisionRequest req{.app_id = "a", .bucket_name = "b"};
  EXPECT_EQ(Text(ToJSON(req)), R"({"app_id":"a","bucket_name":"b"})");
  // An engaged false has to be written, unlike generate_credentials, whose false is dropped.
  req.versioning = false;
  // max_size stays 0 and so is missing from the expected text.
  req.quota = BucketQuota{.enabled = true, .max_objects = 3};
  req.tags = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(Text(ToJSON(req)),
            R"({"app_id":"a","bucket_name":"b","quota":{"enabled":true,"max_objects":3},)"
            R"("tags":{"a":"2","z":"1"},"versioning":false})");
  // Times are always written, the zero time too.
  EXPECT_EQ(
      Text(ToJSON(DeprovisionResponse{})),
      R"({"success":false,"bucket_name":"","app_id":"","deleted_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsTest, DecodingMatchesNamesLooselyAndRefusesWrongTypes) {
  ProvisionRequest req;
  ASSERT_OK(FromJSON(*base::ParseJSON(R"({"APP_ID":"x","bucket_name":"y","extra":[1]})"), &req));
  EXPECT_EQ(req.app_id, "x");
  // An absent member leaves the optional empty and does not turn it into false.
  EXPECT_FALSE(req.versioning);
  BucketQuota q;
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"({"enabled":"yes"})"), &q));
  // A fraction is refused, not cut to 1.
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"({"max_size":1.5})"), &q));
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"([1])"), &q));
  HealthStatus h;
  ASSERT_OK(FromJSON(
      *base::ParseJSON(R"({"status":"ok","timestamp":"2026-12-16T03:00:00.5Z","storage":{"a":1},)"
                       R"("services":[{"name":"s","status":"up"}]})"),
      &h));
  EXPECT_EQ(h.services.size(), 1u);
  EXPECT_EQ(Text(*h.storage), R"({"a":1})");
  EXPECT_FALSE(FromJSON(*base::ParseJSON(R"({"timestamp":"yesterday"})"), &h));
}

}  // namespace
}  // namespace vt::objectstorage
