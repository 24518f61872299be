/*
 * Runs the store's domain functions against the database that the store fixture provides:
 * creating, reading, paging, renaming, updating and deleting domains, and the mailbox quota of a
 * domain's owner. The fixture first puts in the users u1 and u2, because a domain's owner must be
 * an existing user or none at all. Tests write through Add and the store functions and read back
 * through MustGet, while OwnerIsNull asks the column itself. Uniqueness of names is tried one call
 * after another and again from several threads at once.
 */
#include "store/domains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/email.h"
#include "store/store_fixture.h"
#include "store/users.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using ::testing::ElementsAre;

class DomainsTest : public StoreFixture {
 protected:
  // Both users get an allowance of 5 mailboxes, which is the number the quota test expects to read
  // back.
  void SetUp() override {
    StoreFixture::SetUp();
    for (const char* id : {"u1", "u2"}) {
      User u;
      u.id = id;
      u.username = std::string("user-") + id;
      u.password_hash = "$2a$12$x";
      u.role = "operator";
      u.max_email_accounts = 5;
      ASSERT_OK(CreateUser(db(), u));
    }
  }
  // The time is a fixed base plus `at` seconds, so a test that checks list order passes different
  // offsets; those that leave it out give their domains the same time.
  base::Status Add(std::string id, std::string name, std::string owner, int64_t at = 0) {
    return CreateDomain(db(), Domain{.id = std::move(id),
                                     .name = std::move(name),
                                     .type = "primary",
                                     .owner_id = std::move(owner),
                                     .status = "active",
                                     .created_at = base::Time::FromUnix(1'800'000'000 + at)});
  }
  // ASSERT macros work only in functions returning void, so a missing domain is recorded with
  // EXPECT and an empty Domain is returned for the comparisons that follow.
  Domain MustGet(const std::string& id) {
    auto got = GetDomain(db(), id);
    EXPECT_TRUE(got && got->has_value());
    return got && got->has_value() ? **got : Domain{};
  }
  // GetDomain reads a NULL owner as empty text, so only the raw column can tell NULL from a stored
  // "".
  bool OwnerIsNull(const std::string& id) {
    return *db().QueryInt("SELECT owner_id IS NULL FROM domains WHERE id = ?", {id}) == 1;
  }
};

TEST_F(DomainsTest, CreateReadListAndCount) {
  ASSERT_OK(Add("d1", "example.com", "u1", 1));
  ASSERT_OK(Add("d2", "example.org", "", 2));
  ASSERT_OK(Add("d3", "example.net", "u2", 3));

  const Domain d1 = MustGet("d1");
  EXPECT_EQ(d1.name, "example.com");
  EXPECT_EQ(d1.owner_id, "u1");
  EXPECT_EQ(d1.created_at, base::Time::FromUnix(1'800'000'001));
  EXPECT_EQ(MustGet("d2").owner_id, "");
  EXPECT_TRUE(OwnerIsNull("d2"));

  // An unknown id is a success holding an empty optional, not an error.
  auto none = GetDomain(db(), "nope");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto ids = [&](int64_t offset, int64_t limit) {
    std::vector<std::string> out;
    auto list = ListDomainsPaged(db(), offset, limit);
    EXPECT_OK(list);
    if (list) {
      for (const Domain& d : *list) out.push_back(d.id);
    }
    return out;
  };
  // The newest comes first: d3, d2 and d1 were created at offsets 3, 2 and 1. A limit of 0 means
  // no limit.
  EXPECT_THAT(ids(0, 0), ElementsAre("d3", "d2", "d1"));
  // Without a limit the offset is not applied either, so skipping 20 of 3 rows still gives the
  // whole list.
  EXPECT_THAT(ids(20, 0), ElementsAre("d3", "d2", "d1"));
  // Skipping one row passes over d3, and the limit of one stops after d2.
  EXPECT_THAT(ids(1, 1), ElementsAre("d2"));
  EXPECT_EQ(*CountDomains(db()), 3);

  // An owner that names no user is refused by the foreign key.
  auto st = Add("d4", "example.info", "ghost");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("FOREIGN KEY"));
}

TEST_F(DomainsTest, NamesAreUniqueWithoutRegardToCase) {
  ASSERT_OK(Add("d1", "Example.com", "u1"));
  ASSERT_OK(Add("d2", "other.com", "u1"));

  auto st = Add("d3", "example.COM", "u2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDomainNameTaken(st.error()));
  // The message repeats the spelling that was asked for, not the stored "Example.com".
  EXPECT_EQ(st.error().message(), "domain name already in use: example.COM");

  // The refused name must take the status with it: neither change may reach the row.
  st = UpdateDomain(db(), "d2", {{"name", "EXAMPLE.com"}, {"status", "parked"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDomainNameTaken(st.error()));
  EXPECT_EQ(MustGet("d2").name, "other.com");
  EXPECT_EQ(MustGet("d2").status, "active");

  // A domain may change the letter case of its own name.
  ASSERT_OK(UpdateDomain(db(), "d1", {{"name", "EXAMPLE.COM"}}));
  EXPECT_EQ(MustGet("d1").name, "EXAMPLE.COM");
  EXPECT_EQ(*CountDomains(db()), 2);

  // Lookups by name are then unambiguous; status does not matter.
  ASSERT_OK(UpdateDomain(db(), "d2", {{"status", "suspended"}}));
  EXPECT_EQ(*GetDomainIDByName(db(), "example.com"), "d1");
  EXPECT_EQ(*GetDomainIDByName(db(), "Other.Com"), "d2");
  // An unknown name is a success with an empty id, so callers must compare with "" and not look
  // for an error.
  auto miss = GetDomainIDByName(db(), "unknown.com");
  ASSERT_OK(miss);
  EXPECT_EQ(*miss, "");
}

TEST_F(DomainsTest, ConcurrentCreatesOfOneNameLeaveOne) {
  // The spellings fold to one name and the ids r0 to r5 differ, so a refusal can only come from
  // the name.
  constexpr int kThreads = 6;
  const char* spellings[kThreads] = {"race.com", "RACE.com", "Race.Com",
                                     "race.COM", "rAcE.com", "RACE.COM"};
  std::atomic<int> ok{0}, taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto st = Add("r" + std::to_string(i), spellings[i], "u1");
      if (st) {
        ++ok;
      } else if (IsDomainNameTaken(st.error())) {
        ++taken;
      } else {
        // Losing the race must read as a taken name; another error, such as a busy database, fails
        // the test.
        ADD_FAILURE() << st.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(taken.load(), kThreads - 1);
  EXPECT_EQ(*CountDomains(db()), 1);
}

TEST_F(DomainsTest, UpdateOutcomes) {
  ASSERT_OK(Add("d1", "example.com", "u1"));
  struct Case {
    const char* name;
    std::string id;
    ChangeTable changes;
    std::string want_error;
    std::string want_status;
    bool want_owner_null;
  };
  // The order matters, because the cases share the row d1 and build on one another. "parked" is
  // set by the fourth case and is still expected in those after it, which touch only the owner.
  const Case cases[] = {
      {"disallowed key refuses all",
       "d1",
       {{"status", "parked"}, {"id", "d9"}},
       "disallowed columns: id",
       "active",
       false},
      {"empty table", "d1", {}, "", "active", false},
      {"unknown id changes nothing", "nope", {{"status", "parked"}}, "", "active", false},
      {"allowed keys", "d1", {{"status", "parked"}, {"type", "alias"}}, "", "parked", false},
      {"null clears the owner", "d1", {{"owner_id", nullptr}}, "", "parked", true},
      {"owner set again", "d1", {{"owner_id", "u2"}}, "", "parked", false},
      {"empty text clears the owner", "d1", {{"owner_id", ""}}, "", "parked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateDomain(db(), c.id, c.changes);
    if (c.want_error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // The check reads d1 even when the case names another id, which shows that an update of "nope"
    // did not spill over.
    EXPECT_EQ(MustGet("d1").status, c.want_status);
    EXPECT_EQ(OwnerIsNull("d1"), c.want_owner_null);
  }
  EXPECT_EQ(MustGet("d1").owner_id, "");
  EXPECT_EQ(MustGet("d1").type, "alias");
  EXPECT_EQ(MustGet("d1").id, "d1");
}

TEST_F(DomainsTest, QuotaInfoAndDelete) {
  ASSERT_OK(Add("d1", "a.com", "u1"));
  ASSERT_OK(Add("d2", "b.com", "u1"));
  ASSERT_OK(Add("d3", "c.com", "u2"));
  ASSERT_OK(Add("d4", "d.com", ""));
  int n = 0;
  // This puts one mailbox in d1, two in d2 and one in d3, so u1, who owns d1 and d2, has three.
  // Numbered local parts keep the two in d2 from clashing.
  for (const char* domain : {"d1", "d2", "d2", "d3"}) {
    EmailAccount a{.id = "m" + std::to_string(++n),
                   .domain_id = domain,
                   .local_part = "box" + std::to_string(n),
                   .password_hash = "h"};
    ASSERT_OK(CreateEmailAccount(db(), a));
  }
  // It belongs to u1 as a user, yet the quota counts by the owner of the mailbox's domain.
  EmailAccount loose{.id = "m9", .user_id = "u1", .local_part = "loose", .password_hash = "h"};
  ASSERT_OK(CreateEmailAccount(db(), loose));  // no domain: not counted

  auto info = GetDomainWithQuotaInfo(db(), "d1");
  ASSERT_OK(info);
  EXPECT_EQ(info->name, "a.com");
  EXPECT_EQ(info->owner_id, "u1");
  EXPECT_EQ(info->max_email_accounts, 5);
  EXPECT_EQ(info->email_accounts, 3);  // over both of u1's domains

  // An inactive owner has no allowance; the count stays.
  ASSERT_OK(UpdateUser(db(), "u1", {{"active", false}}));
  info = GetDomainWithQuotaInfo(db(), "d2");
  ASSERT_OK(info);
  EXPECT_EQ(info->max_email_accounts, 0);
  EXPECT_EQ(info->email_accounts, 3);

  // A domain without an owner reads as an empty owner with nothing counted.
  info = GetDomainWithQuotaInfo(db(), "d4");
  ASSERT_OK(info);
  EXPECT_EQ(info->owner_id, "");
  EXPECT_EQ(info->max_email_accounts, 0);
  EXPECT_EQ(info->email_accounts, 0);

  // Unlike GetDomain, this function reports an unknown id as an error.
  info = GetDomainWithQuotaInfo(db(), "nope");
  ASSERT_FALSE(info);
  EXPECT_TRUE(IsNoRows(info.error()));

  ASSERT_OK(DeleteDomain(db(), "d3"));
  auto st = DeleteDomain(db(), "d3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "domain not found");
  // The mailbox m4 was in d3 before; no account may still point at the deleted domain.
  EXPECT_EQ(*CountEmailAccounts(db(), "d3"), 0);
}

}  // namespace
}  // namespace vt::store
