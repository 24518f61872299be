/*
 * Tests the way from a project request body to a checked project: names become slugs, a free slug
 * is searched for, JSON is decoded, and request fields are validated and merged with a stored
 * project. The slug search runs against the store fixture's database, because its answer depends
 * on which slugs are already taken; the other tests work on plain values. Most cases sit in tables
 * whose loop adds the input to the failure trace. Error messages are compared in full, so
 * rewording one in the code under test means changing it here too.
 */
#include "projects/request.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::projects {
namespace {

// A run of characters that cannot stand in a slug becomes one hyphen: in "Café Ünique" the é, the
// space and the Ü lie side by side, so the result is "caf-nique". Hyphens at either end are
// dropped, and a name that leaves nothing falls back to "project".
TEST(SlugifyProjectName, Cases) {
  struct Case {
    std::string name;
    std::string slug;
  };
  const Case cases[] = {
      {"  My Shop ", "my-shop"},
      {"Café Ünique", "caf-nique"},
      {"___", "project"},
      {"", "project"},
      {"--a--b--", "a-b"},
      {"ÀB", "b"},                   // full lower-casing keeps non-ASCII letters out of the slug
      {"\u212A", "k"},               // the Kelvin sign lower-cases to an ASCII k
      {"\u00a0Shop\u2003", "shop"},  // Unicode white space is trimmed too
      {"\xff"
       "Shop",
       "shop"},  // invalid bytes are a separator like any other
      {std::string(60, 'a'), std::string(48, 'a')},
      // The cut at 48 bytes can end on a hyphen, which goes again.
      {std::string(47, 'a') + " b", std::string(47, 'a')},
      {std::string(48, 'a') + "-b", std::string(48, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SlugifyProjectName(c.name), c.slug);
  }
}

class UniqueSlugTest : public store::StoreFixture {
 protected:
  // Stores a project that occupies `slug`. The id is derived from the slug, so different slugs
  // also give different ids and a test can hold many of them.
  void Hold(const std::string& slug) {
    store::Project p{.id = "id-" + slug, .name = slug, .slug = slug, .kind = "static"};
    ASSERT_OK(store::CreateProject(db(), p));
  }
};

TEST_F(UniqueSlugTest, SuffixesAndShortening) {
  // The Hold between two calls is what moves the answer on. The first suffix is 2, so the second
  // holder of a name gets "my-shop-2".
  EXPECT_EQ(*UniqueProjectSlug(db(), "my-shop"), "my-shop");
  Hold("my-shop");
  EXPECT_EQ(*UniqueProjectSlug(db(), "my-shop"), "my-shop-2");
  Hold("my-shop-2");
  EXPECT_EQ(*UniqueProjectSlug(db(), "my-shop"), "my-shop-3");
  EXPECT_EQ(*UniqueProjectSlug(db(), ""), "project");

  // A base at the length limit is cut to leave room for its suffix; a cut that ends on a
  // hyphen drops it, so every candidate is a slug the workspace accepts.
  const std::string full(48, 'a');
  Hold(full);
  // 48 letters plus "-2" would be 50 bytes. The base is therefore cut to 46, which brings the
  // candidate back to exactly 48.
  EXPECT_EQ(*UniqueProjectSlug(db(), full), std::string(46, 'a') + "-2");
  // 45 letters and "-cc" fill the 48 bytes. Cutting to 46 leaves the hyphen at the end; without
  // dropping it the candidate would hold "--2".
  const std::string hyphen_cut = std::string(45, 'b') + "-cc";
  Hold(hyphen_cut);
  std::string got = *UniqueProjectSlug(db(), hyphen_cut);
  EXPECT_EQ(got, std::string(45, 'b') + "-2");
  // A valid slug passes through the slug function unchanged. A doubled hyphen would be collapsed
  // and show up here.
  EXPECT_EQ(SlugifyProjectName(got), got);
}

TEST_F(UniqueSlugTest, AllCandidatesTaken) {
  Hold("x");
  // Together with "x" this takes 1000 slugs, the plain one and the suffixes 2 to 1000. If the
  // search tried a higher suffix, it would find a free slug and the test would fail, so this bound
  // has to follow the search's limit.
  for (int n = 2; n <= 1000; ++n) Hold("x-" + std::to_string(n));
  auto got = UniqueProjectSlug(db(), "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not allocate unique slug");
}

TEST(DecodeProjectRequest, Bodies) {
  struct Case {
    std::string body;
    bool ok;
  };
  // The name holding braces checks that the end of the first value is found by JSON rules, not by
  // looking for a brace. 9223372036854775808 is one more than the largest int64_t, so it must be
  // refused and not wrapped. A bare null counts as a request, while an empty body does not.
  const Case cases[] = {
      {R"({"name":"A","PORT":3,"deploy_now":true})", true},
      {R"({"name":"A"} trailing {)", true},  // only the first value is read
      {R"( {"name":"} {"} )", true},
      {"null", true},
      {"", false},
      {"   ", false},
      {"[1]", false},
      {R"("text")", false},
      {R"({"name":1})", false},
      {R"({"port":"80"})", false},
      {R"({"port":1.5})", false},
      {R"({"port":9223372036854775808})", false},
      {R"({"deploy_now":"yes"})", false},
      {R"({"name":"A")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeProjectRequest(c.body);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().message(), "invalid JSON");
    }
  }
  // "Name" fills `name`, so keys match without regard to case. A null leaves the number at 0, and
  // an unknown key is skipped even when its value is an array.
  auto req = DecodeProjectRequest(
      R"({"Name":"A","port":3,"container_port":null,"deploy_now":true,"extra":[1]})");
  ASSERT_OK(req);
  EXPECT_EQ(req->name, "A");
  EXPECT_EQ(req->port, 3);
  EXPECT_EQ(req->container_port, 0);
  EXPECT_TRUE(req->deploy_now);
}

// Joins `n` copies of a whole string. The fill constructor of std::string repeats a single char
// only, and the é used below takes two bytes in UTF-8.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProjectFromRequest, ChecksInOrder) {
  struct Case {
    ProjectRequest req;
    std::string error;  // "" when the request is accepted
  };
  auto req = [](std::string name, std::string kind) {
    return ProjectRequest{.name = std::move(name), .kind = std::move(kind)};
  };
  // Starts from a request that is accepted and changes it through `edit`, so an error can only
  // come from that change.
  auto with = [&](auto&& edit) {
    ProjectRequest r = req("Shop", "nodejs");
    edit(r);
    return r;
  };
  // The name limit counts bytes, although its message says characters: 40 letters plus one é are
  // 42 bytes and pass, while 41 times é is 82 bytes and fails. Kinds are matched in exact case, so
  // "NodeJS" is refused.
  const Case cases[] = {
      {req("Shop", "nodejs"), ""},
      {req("", "nodejs"), "Project name is required"},
      {req("Shop!", "nodejs"), "Project name contains invalid character: !"},
      {req(std::string(81, 'a'), "nodejs"), "project name exceeds maximum length of 80 characters"},
      {req(std::string(40, 'a') + "\u00e9", "nodejs"), ""},
      {req(Repeat("\u00e9", 41), "nodejs"), "project name exceeds maximum length of 80 characters"},
      {req("Shop", "NodeJS"), "unsupported project type: NodeJS"},
      {req("Shop", "ruby"), "unsupported project type: ruby"},
      {req("Shop", ""), "unsupported project type: "},
      {with([](ProjectRequest& r) { r.source_type = "svn"; }), "unsupported source type: svn"},
      {with([](ProjectRequest& r) { r.source_ref = std::string(1025, 'x'); }),
       "source_ref exceeds maximum length of 1024 characters"},
      {with([](ProjectRequest& r) { r.source_ref = "a\nb"; }),
       "source_ref contains unsupported control characters"},
      {with([](ProjectRequest& r) { r.domain = "localhost"; }), "domain must be DNS-compatible"},
      {with([](ProjectRequest& r) { r.port = -1; }), "port must be between 0 and 65535"},
      {with([](ProjectRequest& r) { r.port = 70000; }), "port must be between 0 and 65535"},
      {with([](ProjectRequest& r) { r.container_port = 65536; }),
       "container_port must be between 0 and 65535"},
      {with([](ProjectRequest& r) { r.health_check = "healthz"; }),
       "health_check must be an HTTP path"},
      {with([](ProjectRequest& r) { r.health_check = "/healthz"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.name + " / " + c.req.kind);
    // The null pointer means that no stored project exists, so the request has to supply the
    // required fields itself.
    auto got = ProjectFromRequest(c.req, nullptr);
    if (c.error.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ProjectFromRequest, DefaultsAndStatus) {
  struct Case {
    ProjectRequest req;
    std::string runtime;
    int64_t container_port;
    std::string status;
  };
  // Rows with only a name and a kind stay "draft"; a docker image source, a domain or a source
  // reference makes the project "configured". The container port comes from the kind unless the
  // request gives one, as the 9000 for "go" shows.
  const Case cases[] = {
      {{.name = " My Shop ", .kind = "nodejs"}, "process", 3000, "draft"},
      {{.name = "S", .kind = "static"}, "static", 80, "draft"},
      {{.name = "S", .kind = "docker", .source_type = "docker_image"},
       "docker",
       8080,
       "configured"},
      {{.name = "S", .kind = "wordpress", .domain = " Shop.Example.COM "},
       "managed",
       8080,
       "configured"},
      {{.name = "S", .kind = "go", .source_ref = "/x", .container_port = 9000},
       "process",
       9000,
       "configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.kind);
    auto got = ProjectFromRequest(c.req, nullptr);
    ASSERT_OK(got);
    EXPECT_EQ(got->runtime, c.runtime);
    EXPECT_EQ(got->container_port, c.container_port);
    EXPECT_EQ(got->status, c.status);
  }
  // The name is trimmed but keeps its case, while the domain is trimmed and lower-cased as well.
  auto trimmed =
      ProjectFromRequest({.name = " My Shop ", .kind = "php", .domain = " A.Example.Com"}, nullptr);
  ASSERT_OK(trimmed);
  EXPECT_EQ(trimmed->name, "My Shop");
  EXPECT_EQ(trimmed->domain, "a.example.com");
}

TEST(ProjectFromRequest, UpdateKeepsStoredValues) {
  const store::Project stored{.id = "p",
                              .name = "Shop",
                              .slug = "shop",
                              .kind = "nodejs",
                              .runtime = "process",
                              .source_type = "existing_path",
                              .source_ref = "/srv/x",
                              .domain = "shop.example.com",
                              .port = 18000,
                              .container_port = 3000,
                              .status = "draft",
                              .health_check = "/h"};
  // Fields left out of an update take the stored value, so an empty request gives back the stored
  // project.
  auto same = ProjectFromRequest({}, &stored);
  ASSERT_OK(same);
  EXPECT_EQ(same->name, "Shop");
  EXPECT_EQ(same->source_ref, "/srv/x");
  EXPECT_EQ(same->domain, "shop.example.com");
  EXPECT_EQ(same->port, 18000);
  EXPECT_EQ(same->health_check, "/h");

  auto changed = ProjectFromRequest({.kind = "go", .port = 18005}, &stored);
  ASSERT_OK(changed);
  EXPECT_EQ(changed->kind, "go");
  EXPECT_EQ(changed->port, 18005);
  // The stored container port outlives a change of kind; 3000 came with "nodejs" and is not
  // replaced when the kind becomes "go".
  EXPECT_EQ(changed->container_port, 3000);

  // Stored values are checked again: a bad stored kind cannot be kept by an empty update.
  store::Project bad = stored;
  bad.kind = "ruby";
  EXPECT_FALSE(ProjectFromRequest({}, &bad));
}

TEST(ValidateProjectString, Limits) {
  // The limit is inclusive: 10 bytes pass and 11 fail.
  EXPECT_OK(ValidateProjectString("x", std::string(10, 'a'), 10));
  EXPECT_EQ(ValidateProjectString("x", std::string(11, 'a'), 10).error().message(),
            "x exceeds maximum length of 10 characters");
  // The NUL case needs the explicit length 3. Built from the bare literal, the string would end at
  // the NUL and be just "a", which is valid.
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(ValidateProjectString("x", bad, 10).error().message(),
              "x contains unsupported control characters");
  }
}

}  // namespace
}  // namespace vt::projects
