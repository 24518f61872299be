/*
 * Checks mailbox and e-mail group storage against a fixture database that holds two domains, d1
 * and d2. Tests write through the store functions, then read back through the lookups and lists,
 * and turn to plain SQL where a read would hide what is stored, such as NULL or raw member text.
 * Creation times come from the fixture's clock_, which stands still until a test advances it, so
 * tests that check newest-first order move it between inserts.
 */
#include "store/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/domains.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using ::testing::ElementsAre;

class EmailTest : public StoreFixture {
 protected:
  // The first domain name has a capital letter on purpose: the tests can then tell a name returned
  // as stored from one folded to lower case for matching.
  void SetUp() override {
    StoreFixture::SetUp();
    for (auto [id, name] : {std::pair{"d1", "Example.com"}, std::pair{"d2", "other.org"}}) {
      ASSERT_OK(CreateDomain(db(), Domain{.id = id,
                                          .name = name,
                                          .type = "primary",
                                          .status = "active",
                                          .created_at = clock_.Now()}));
    }
  }
  // Hands back the status instead of asserting, so a test can also expect a refusal. The defaults
  // filled into the local account are lost here; tests that need them call CreateEmailAccount
  // themselves.
  base::Status AddBox(std::string id, std::string domain, std::string local) {
    EmailAccount a{.id = std::move(id),
                   .domain_id = std::move(domain),
                   .local_part = std::move(local),
                   .password_hash = "$2a$12$hash"};
    return CreateEmailAccount(db(), a);
  }
};

TEST_F(EmailTest, CreateFillsDefaultsAndReadsWithTheDomain) {
  EmailAccount a{.id = "m1", .domain_id = "d1", .local_part = "Info", .password_hash = "h1"};
  ASSERT_OK(CreateEmailAccount(db(), a));
  EXPECT_EQ(a.quota_mb, 100);
  EXPECT_EQ(a.status, "active");
  EXPECT_TRUE(a.created_at.IsZero());  // the store's time is not written back

  // Shows that defaults replace just a quota of exactly 0 and an empty status: -5 and "disabled"
  // survive. Leaving out the domain and the user also sets up the NULL checks below.
  EmailAccount neg{.id = "m2",
                   .local_part = "loose",
                   .password_hash = "h2",
                   .quota_mb = -5,
                   .status = "disabled"};
  ASSERT_OK(CreateEmailAccount(db(), neg));
  EXPECT_EQ(neg.quota_mb, -5);

  auto got = GetEmailAccount(db(), "m1");
  ASSERT_OK(got);
  EXPECT_EQ(got->email, "Info@Example.com");
  EXPECT_EQ(got->domain_name, "Example.com");
  EXPECT_EQ(got->password_hash, "h1");
  EXPECT_EQ(got->quota_mb, 100);
  // Holds because the clock has not moved since the insert.
  EXPECT_EQ(got->created_at, clock_.Now());
  const auto j = ToJSON(*got);
  EXPECT_FALSE(j.contains("password_hash"));
  EXPECT_EQ(j["email"], "Info@Example.com");

  auto loose = GetEmailAccount(db(), "m2");
  ASSERT_OK(loose);
  EXPECT_EQ(loose->domain_id, "");
  EXPECT_EQ(loose->user_id, "");
  EXPECT_EQ(loose->domain_name, "");
  EXPECT_EQ(loose->email, "");
  // Asks the table directly, since a read turns NULL into an empty string and could not tell the
  // two apart.
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM email_accounts WHERE domain_id IS NULL AND "
                           "user_id IS NULL"),
            1);

  // A limit of 0 lifts the cap, so the single result comes from the domain filter, which leaves
  // out m2. The list must fill the joined fields just as the single read does.
  auto list = ListEmailAccountsPaged(db(), "d1", 0, 0);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).email, got->email);
  EXPECT_EQ(list->at(0).domain_name, got->domain_name);
  EXPECT_EQ(list->at(0).password_hash, got->password_hash);

  auto missing = GetEmailAccount(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
}

TEST_F(EmailTest, LocalPartsAreUniquePerDomainWithoutRegardToCase) {
  ASSERT_OK(AddBox("m1", "d1", "Info"));
  struct Case {
    const char* name;
    std::string domain, local;
    bool ok;
  };
  // Each accepted case stays in the table for the later ones. The last two share a local part up
  // to case and both succeed, so mailboxes without a domain never clash.
  const Case cases[] = {
      {"other case, same domain", "d1", "iNFO", false},
      {"same text, same domain", "d1", "Info", false},
      {"same text, other domain", "d2", "Info", true},
      {"no domain", "", "info", true},
      {"second without a domain", "", "INFO", true},
  };
  // Starts at 1 because m1 is taken; the cases use m2 to m6, and a refused case uses up its id
  // too. A fresh id each time means a refusal can't come from a repeated id.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = AddBox("m" + std::to_string(++n), c.domain, c.local);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(IsLocalPartTaken(st.error()));
      EXPECT_EQ(st.error().message(), "local part already in use in this domain: " + c.local);
    }
  }
  EXPECT_EQ(*CountEmailAccounts(db(), "d1"), 1);
  // An empty domain id counts the whole table: m1, the d2 mailbox and the two without a domain
  // make 4.
  EXPECT_EQ(*CountEmailAccounts(db(), ""), 4);
}

TEST_F(EmailTest, IdByAddress) {
  ASSERT_OK(AddBox("m1", "d1", "Info"));
  ASSERT_OK(AddBox("m2", "", "nobody"));
  // Disabled before the lookups, to show that an address resolves whatever the mailbox's status.
  ASSERT_OK(UpdateEmailAccount(db(), "m1", {{"status", "disabled"}}));
  struct Case {
    std::string address, want;
  };
  for (const Case& c :
       {Case{"INFO@example.COM", "m1"}, Case{"info@example.com", "m1"}, Case{"info", ""},
        Case{"info@example.com@x", ""}, Case{"nobody@", ""}, Case{"sales@example.com", ""}}) {
    SCOPED_TRACE(c.address);
    auto id = GetEmailAccountIDByEmail(db(), c.address);
    ASSERT_OK(id);
    EXPECT_EQ(*id, c.want);
  }
}

TEST_F(EmailTest, UpdateDeleteAndTheListCap) {
  ASSERT_OK(AddBox("m0", "d1", "box"));
  struct Case {
    const char* name;
    ChangeTable changes;
    std::string want_error;
    std::string want_status;
  };
  // The cases run in order on the same mailbox, so want_status is the state after all changes so
  // far: the two refused updates must leave "active" before the third sets "disabled".
  const Case cases[] = {
      {"no allowed key", {{"name", "x"}}, "no valid fields to update", "active"},
      {"empty table", {}, "no valid fields to update", "active"},
      {"unknown keys are passed over", {{"status", "disabled"}, {"name", "x"}}, "", "disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateEmailAccount(db(), "m0", c.changes);
    if (c.want_error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    EXPECT_EQ(GetEmailAccount(db(), "m0")->status, c.want_status);
  }
  EXPECT_OK(UpdateEmailAccount(db(), "nope", {{"quota_mb", 5}}));

  // Adds 52 mailboxes to d1 (odd numbers) and 52 to d2 (even numbers); with m0 that makes 105,
  // just above the page cap of 100. The clock moves one second before each insert so that no two
  // share a creation time and the order is certain.
  for (int i = 1; i <= 104; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_OK(AddBox("m" + std::to_string(i), i % 2 ? "d1" : "d2", "u" + std::to_string(i)));
  }
  struct Page {
    std::string domain;
    int64_t offset, limit;
    size_t want;
  };
  // With 105 rows, a limit of 500 is cut to 100, while 0 returns all 105. Offset 20 with limit 0
  // still gives 105, so the offset has no effect without a limit. Offset 100 leaves the last 5.
  for (const Page& p : {Page{"", 0, 500, 100}, Page{"", 0, 0, 105}, Page{"", 20, 0, 105},
                        Page{"", 100, 100, 5}, Page{"d2", 0, 0, 52}, Page{"d1", 0, 10, 10}}) {
    SCOPED_TRACE(p.domain + " " + std::to_string(p.offset) + " " + std::to_string(p.limit));
    auto list = ListEmailAccountsPaged(db(), p.domain, p.offset, p.limit);
    ASSERT_OK(list);
    EXPECT_EQ(list->size(), p.want);
  }
  auto newest = ListEmailAccountsPaged(db(), "", 0, 2);
  ASSERT_OK(newest);
  EXPECT_EQ(newest->at(0).id, "m104");
  EXPECT_EQ(newest->at(1).id, "m103");

  ASSERT_OK(DeleteEmailAccount(db(), "m0"));
  // The second delete matches no row, which is an error here, unlike the update of an unknown id
  // above.
  auto st = DeleteEmailAccount(db(), "m0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "email account not found");
}

TEST_F(EmailTest, Groups) {
  ASSERT_OK(CreateEmailGroup(db(), EmailGroup{.id = "g1", .domain_id = "d1", .name = "unset"}));
  clock_.Advance(std::chrono::seconds(1));
  // The inner braces make a list that is set but empty, which must stay distinct from the unset
  // list of g1.
  ASSERT_OK(CreateEmailGroup(
      db(), EmailGroup{.id = "g2", .domain_id = "d1", .name = "empty", .members = {{}}}));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_OK(CreateEmailGroup(
      db(), EmailGroup{.id = "g3",
                       .name = "team",
                       .members = std::vector<std::string>{"a@example.com", "b@example.com"}}));
  ASSERT_OK(CreateEmailGroup(db(), EmailGroup{.id = "g4", .domain_id = "d2", .name = "bad"}));
  // Cuts the JSON short behind the store's back, as CreateEmailGroup would not write such text.
  ASSERT_OK(db().Exec("UPDATE email_groups SET members_json = '[1, 2' WHERE id = 'g4'"));

  std::vector<std::string> stored;
  // Reads the raw column, because the text "null" and broken text both come back from
  // ListEmailGroups as unset members.
  ASSERT_OK(
      db().Query("SELECT members_json FROM email_groups WHERE id IN ('g1','g2','g3') "
                 "ORDER BY id",
                 {}, [&](Row& r) {
                   stored.push_back(r.Text(0));
                   return r.status();
                 }));
  EXPECT_THAT(stored, ElementsAre("null", "[]", R"(["a@example.com","b@example.com"])"));

  auto d1 = ListEmailGroups(db(), "d1");
  ASSERT_OK(d1);
  ASSERT_EQ(d1->size(), 2u);
  EXPECT_EQ(d1->at(0).id, "g2");  // newest first
  ASSERT_TRUE(d1->at(0).members.has_value());
  EXPECT_TRUE(d1->at(0).members->empty());
  EXPECT_FALSE(d1->at(1).members.has_value());
  EXPECT_EQ(*base::WriteJSON(ToJSON(d1->at(1))["members"]), "null");
  // g1 was created before the first advance, so it carries the fixture's starting time.
  EXPECT_EQ(d1->at(1).created_at, base::Time::FromUnix(1'800'000'000));

  auto d2 = ListEmailGroups(db(), "d2");
  ASSERT_OK(d2);
  ASSERT_EQ(d2->size(), 1u);
  EXPECT_FALSE(d2->at(0).members.has_value());  // undecodable text

  auto all = ListEmailGroups(db(), "");
  ASSERT_OK(all);
  // Includes g3, which has no domain, and g4, whose member text can't be decoded: a bad list costs
  // the group its members, not its place.
  EXPECT_EQ(all->size(), 4u);
  auto none = ListEmailGroups(db(), "nope");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  ASSERT_OK(DeleteEmailGroup(db(), "g1"));
  auto st = DeleteEmailGroup(db(), "g1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "email group not found");
}

}  // namespace
}  // namespace vt::store
