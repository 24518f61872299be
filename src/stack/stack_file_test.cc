/*
 * Exercises the reading, validating and writing of stack files on texts and structs built in
 * memory, with no file on disk. Tests with many inputs walk a table of named cases, and
 * SCOPED_TRACE puts the case's name into a failure. Many expected messages are compared word for
 * word, so rewording or reordering them breaks tests here. The writing tests feed the written text
 * back to Parse, which ties the writer's quoting and key forms to what the reader accepts. Tests
 * share two text builders but no state, so they can run in any order.
 */
#include "stack/stack_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/assert_ok.h"

namespace vt::stack {
namespace {

// A mapping nested `levels` deep below the root: "a:\n  a:\n ... a: 1".
std::string Nested(int levels) {
  // Each level indents by two blanks. For 3 levels the loop writes "a:" at columns 0 and 2, and
  // the last line puts "a: 1" at column 4, so the scalar 1 lies three levels below the root.
  std::string text;
  for (int i = 0; i < levels - 1; ++i) text += std::string(2 * i, ' ') + "a:\n";
  text += std::string(2 * (levels - 1), ' ') + "a: 1\n";
  return text;
}

// A root mapping with `pairs` key/value pairs: 2 * pairs nodes below the root.
std::string Pairs(int pairs, std::string extra = "") {
  // The extra text goes first and must end with a line break, or the first pair would join its
  // last line. The numbered keys k0, k1 and so on keep the pairs distinct, since a repeated key
  // would be refused for another reason than the node count.
  std::string text = extra;
  for (int i = 0; i < pairs; ++i) text += "k" + std::to_string(i) + ": v\n";
  return text;
}

// A refusal must come with the right message, not merely fail: the cases cover empty input, both
// size limits, syntax errors, wrong value types and repeated keys.
TEST(ParseTest, Refusals) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // the whole message, or its beginning when it ends in "..."
  };
  // In the "1001 nodes" case the extra line adds three nodes (key, list, x) to the 1000 of the
  // pairs, 1003 in all. The message still says 1001, because it reports the count at the first
  // node past the limit and not the total.
  const Case cases[] = {
      {"empty", "", "empty YAML document"},
      {"comments only", "# nothing\n   # here\n", "empty YAML document"},
      {"1001 nodes", Pairs(500, "extra: [x]\n"),
       "YAML bomb detected: too many nodes (1001 > 1000), possible recursive alias"},
      {"11 levels", Nested(11), "YAML bomb detected: nesting too deep (11 > 10 levels)"},
      {"syntax", "name: [unclosed\n", "parse YAML: ..."},
      {"text for integer", "services:\n  web:\n    port: eighty\n", "parse YAML: line 3: ..."},
      {"quoted integer", "services:\n  web:\n    port: \"80\"\n", "parse YAML: ..."},
      {"list for mapping", "services:\n  - web\n", "parse YAML: line 2: ..."},
      {"repeated service", "services:\n  web:\n    type: go\n  web:\n    type: go\n",
       "parse YAML: line 4: mapping key \"web\" already defined at line 2"},
      {"repeated key in a route",
       "domains:\n  - name: a\n    routes:\n      - path: /\n        path: /x\n",
       "parse YAML: line 5: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Parse(c.yaml);
    // Fatal on purpose: the next line reads the error, which a successful parse doesn't have.
    ASSERT_FALSE(f.has_value());
    const std::string& got = f.error().message();
    if (c.want.size() > 3 && c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The partner of the two limit cases in Refusals: 1000 nodes and 10 levels are still accepted, so
// a limit changed from "more than" to "at least" fails here.
TEST(ParseTest, LimitsAreInclusive) {
  EXPECT_OK(Parse(Pairs(500)));  // exactly 1000 nodes
  EXPECT_OK(Parse(Nested(10)));
}

// An alias counts as one node however large its anchor is, and the billion-laughs shape stays
// below the limit without being expanded.
TEST(ParseTest, AliasesCountOnce) {
  // This line has 11 nodes: the key, the list and nine scalars. The eight lines built below have
  // the same shape with aliases in place of scalars, so with the two nodes of "version" the
  // document counts 101 nodes.
  std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'i'; ++c) {
    // The first pass gives "b: &b [*a, *a, ...]" with nine aliases, the next one refers to b, and
    // so on. Expanded, the list of i would hold 9^9 = 387,420,489 scalars, so a reader that
    // followed aliases while counting would hit the limit or run very long.
    yaml += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) yaml += (i ? ", *" : "*") + prev;
    yaml += "]\n";
    prev = std::string(1, c);
  }
  yaml += "version: '1'\n";
  auto f = Parse(yaml);
  ASSERT_OK(f);
  // The keys a to i are undefined ones and are ignored; reading the version after them shows that
  // the whole document was taken.
  EXPECT_EQ(f->version, "1");
}

// One document sets the keys of both service kinds, with an undefined top-level key, a misspelled
// service key and a second document mixed in, none of which may cause an error or change the
// result.
TEST(ParseTest, ReadsEveryKeyAndIgnoresUndefinedOnes) {
  const std::string yaml = R"(version: "1.0"
name: shop
unknown_top: {a: 1}
services:
  api:
    type: docker
    image: vt/busybox:1
    command: httpd -f
    cpu_limit: 0.5
    memory_limit_mb: 64
    env: {MODE: prod, EMPTY: ""}
    ports:
      - {container_port: 80, host_port: 8080, protocol: udp}
    volumes:
      - host_path: /srv/data
        container_path: /data
        read_only: true
    networks: [front, back]
  worker:
    type: python
    command: python3 w.py
    working-dir: /opt/w
    port: 0x1F90
    auto_restart: yes
    max_restarts: 3
    health_check: /health
    health_port: 9000
domains:
  - name: shop.example
    type: public
    routes:
      - {path: /, service: api, websocket: true}
---
name: second document is never read
)";
  auto f = Parse(yaml);
  ASSERT_OK(f);
  EXPECT_EQ(f->version, "1.0");
  // Would differ if the document after "---" were read too, as that one sets another name.
  EXPECT_EQ(f->name, "shop");
  ASSERT_EQ(f->services.size(), 2u);
  const Service& api = f->services.at("api");
  EXPECT_EQ(api.image, "vt/busybox:1");
  EXPECT_EQ(api.command, "httpd -f");
  EXPECT_DOUBLE_EQ(api.cpu_limit, 0.5);
  EXPECT_EQ(api.memory_limit_mb, 64);
  EXPECT_EQ(api.env.at("MODE"), "prod");
  EXPECT_EQ(api.env.at("EMPTY"), "");
  // The size is asserted before the element is used, because indexing an empty vector is undefined
  // behaviour and could crash the test program instead of failing the test.
  ASSERT_EQ(api.ports.size(), 1u);
  EXPECT_EQ(api.ports[0].host_port, 8080);
  EXPECT_EQ(api.ports[0].protocol, "udp");
  ASSERT_EQ(api.volumes.size(), 1u);
  EXPECT_TRUE(api.volumes[0].read_only);
  EXPECT_EQ(api.networks, (std::vector<std::string>{"front", "back"}));
  const Service& w = f->services.at("worker");
  EXPECT_EQ(w.working_dir, "");  // "working-dir" is not a key of the format
  // Hexadecimal integers are accepted: 0x1F90 is 8080.
  EXPECT_EQ(w.port, 8080);
  // The plain word "yes" counts as true, which is why the writer has to quote texts of that kind.
  EXPECT_TRUE(w.auto_restart);
  EXPECT_EQ(w.max_restarts, 3);
  EXPECT_EQ(w.health_port, 9000);
  ASSERT_EQ(f->domains.size(), 1u);
  ASSERT_EQ(f->domains[0].routes.size(), 1u);
  EXPECT_TRUE(f->domains[0].routes[0].websocket);
  EXPECT_EQ(f->services.size(), 2u);
}

// The file that validates, and the change each case makes to it with the problems expected.
TEST(ValidateTest, Problems) {
  // Builds a new file on each call, so a change made by one case can't leak into the next. The
  // "valid" case shows that this file has no problems of its own, hence the wanted list holds just
  // what the change brings in.
  auto base_file = [] {
    StackFile f;
    f.version = "1";
    f.name = "shop";
    f.services["web"] = Service{.type = "docker", .image = "vt/busybox:1"};
    return f;
  };
  struct Case {
    std::string name;
    std::function<void(StackFile&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"valid", [](StackFile&) {}, {}},
      {"no name, no version",
       [](StackFile& f) { f.name = "", f.version = ""; },
       {"name is required", "version is required"}},
      {"name with a dot",
       [](StackFile& f) { f.name = "a.b"; },
       {"name \"a.b\": must contain only letters, numbers, hyphens, and underscores"}},
      {"no services",
       [](StackFile& f) { f.services.clear(); },
       {"at least one service is required"}},
      {"unlisted type",
       [](StackFile& f) { f.services["web"] = Service{.type = "perl"}; },
       {"service \"web\": unknown type \"perl\"",
        "service \"web\": command is required for perl type",
        "service \"web\": working_dir is required for perl type"}},
      {"no type",
       [](StackFile& f) { f.services["web"] = Service{}; },
       {"service \"web\": type is required", "service \"web\": command is required for  type",
        "service \"web\": working_dir is required for  type"}},
      {"docker without image",
       [](StackFile& f) { f.services["web"].image = ""; },
       {"service \"web\": image is required for docker type"}},
      {"static needs only working_dir",
       [](StackFile& f) { f.services["site"] = Service{.type = "static"}; },
       {"service \"site\": working_dir is required for static type"}},
      {"static without ports passes",
       [](StackFile& f) { f.services["site"] = Service{.type = "static", .working_dir = "/w"}; },
       {}},
      {"service name that could leave a path",
       [](StackFile& f) { f.services["../x"] = Service{.type = "docker", .image = "i"}; },
       {"service \"../x\": name must contain only letters, numbers, hyphens, and underscores"}},
      {"port -1",
       [](StackFile& f) { f.services["web"].port = -1; },
       {"service \"web\": port -1 out of range"}},
      {"port 65536",
       [](StackFile& f) { f.services["web"].port = 65536; },
       {"service \"web\": port 65536 out of range"}},
      {"port 0 never conflicts",
       [](StackFile& f) { f.services["b"] = Service{.type = "docker", .image = "i"}; },
       {}},
      {"two services on 8080",
       [](StackFile& f) {
         // The later assignment of "api" doesn't matter for the message: services are taken in
         // name order, so "api" is listed before "web".
         f.services["web"].port = 8080;
         f.services["api"] = Service{.type = "docker", .image = "i", .port = 8080};
       },
       {"port conflict on 8080: services \"api\", \"web\""}},
      {"volume without paths",
       [](StackFile& f) {
         // The first entry lacks both paths and gives two problems, the second is complete, and
         // the third lacks one. Its index 2 shows that complete entries are counted as well, from
         // zero.
         f.services["web"].volumes = {VolumeMapping{}, {"/a", "/b"}, {"/c", ""}};
       },
       {"service \"web\": volumes[0]: host_path is required",
        "service \"web\": volumes[0]: container_path is required",
        "service \"web\": volumes[2]: container_path is required"}},
      {"domain type compared exactly",
       [](StackFile& f) {
         f.domains = {Domain{"a.example", "Magic", {{"/", "web"}}}};
       },
       {"domain \"a.example\": type must be 'magic' or 'public'"}},
      {"nameless domain routing to nothing",
       [](StackFile& f) {
         // The type is valid here, so three problems remain. A missing name is reported without
         // quotes while the later lines quote the empty name, and for the route the unknown
         // service comes before the missing path.
         f.domains = {Domain{"", "public", {{"", "ghost"}}}};
       },
       {"domain: name is required", "domain \"\": route references unknown service \"ghost\"",
        "domain \"\": route path is required"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackFile f = base_file();
    c.change(f);
    // Comparing whole vectors checks the order as well as the texts, and also that no further
    // problem is reported.
    EXPECT_EQ(ValidationProblems(f), c.want);
    EXPECT_EQ(Validate(f).has_value(), c.want.empty());
  }
}

// Parse doesn't validate, so a text without name and version still gives a file. Its one service
// is complete, which leaves exactly two problems. The joined message has no line break at its end.
TEST(ValidateTest, MessageListsEveryProblemOnItsOwnLine) {
  auto f = Parse("services:\n  web:\n    type: go\n    command: ./web\n    working_dir: /w\n");
  ASSERT_OK(f);
  auto st = Validate(*f);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "stack validation failed:\n  - name is required\n  - version is required");
}

TEST(StackNameTest, Pattern) {
  for (const char* ok : {"a", "Shop_2-b", "project-x"}) EXPECT_TRUE(IsValidStackName(ok)) << ok;
  // The "é" stands for letters outside ASCII, whose UTF-8 bytes must not pass as letters; ".." and
  // "a/b" would change the path if used as a directory name.
  for (const char* bad : {"", "a b", "a.b", "..", "a/b", "é"}) {
    EXPECT_FALSE(IsValidStackName(bad)) << bad;
  }
}

TEST(WriteStackFileTest, RequiredKeysAlwaysOthersOnlyWhenSet) {
  StackFile f;
  f.version = "1";
  f.name = "p";
  f.services["app"] = Service{.type = "docker", .image = "vt/busybox:1"};
  // A host port of 0 is still written because both port numbers are required keys, while the empty
  // protocol is left out.
  f.services["app"].ports = {{80, 0, ""}};
  f.services["app"].volumes = {{"/h", "/c", false}};
  // Even a domain with nothing but empty texts keeps its name, type, path and service keys; the
  // false websocket flag is dropped.
  f.domains = {Domain{"", "", {{"", ""}}}};
  EXPECT_EQ(WriteStackFile(f).value(),
            "version: \"1\"\n"
            "name: \"p\"\n"
            "services:\n"
            "  \"app\":\n"
            "    type: \"docker\"\n"
            "    image: \"vt/busybox:1\"\n"
            "    ports:\n"
            "      - container_port: 80\n"
            "        host_port: 0\n"
            "    volumes:\n"
            "      - host_path: \"/h\"\n"
            "        container_path: \"/c\"\n"
            "domains:\n"
            "  - name: \"\"\n"
            "    type: \"\"\n"
            "    routes:\n"
            "      - path: \"\"\n"
            "        service: \"\"\n");
}

// Values that look like other types ("true", "8080", "null", "~") and texts with quotes and
// line breaks come back unchanged.
TEST(WriteStackFileTest, ReadsBackWhatItWrote) {
  StackFile f;
  // Written without quotes this would read back as a null and not as the text "null"; "~" below is
  // the same trap.
  f.version = "null";
  f.name = "p";
  Service s{.type = "python", .command = "run \"x\"\n--flag", .working_dir = "~", .port = 8080};
  // Unquoted, the value of C would break the mapping at its colon and lose "#y" as a comment.
  s.env = {{"A", "true"}, {"B", "8080"}, {"C", ": x #y"}};
  s.auto_restart = true;
  s.cpu_limit = 0.25;
  s.memory_limit_mb = 128;
  s.networks = {"mv_proj_p", "yes"};
  s.ports = {{8080, 18080, "udp"}};
  f.services["web"] = s;
  f.domains = {Domain{"p.example", "magic", {{"/api", "web", true}}}};
  auto back = Parse(WriteStackFile(f).value());
  ASSERT_OK(back);
  EXPECT_EQ(back->version, "null");
  const Service& b = back->services.at("web");
  EXPECT_EQ(b.command, s.command);
  EXPECT_EQ(b.working_dir, "~");
  EXPECT_EQ(b.env, s.env);
  EXPECT_TRUE(b.auto_restart);
  EXPECT_DOUBLE_EQ(b.cpu_limit, 0.25);
  EXPECT_EQ(b.memory_limit_mb, 128);
  EXPECT_EQ(b.networks, s.networks);
  EXPECT_EQ(b.ports[0].protocol, "udp");
  EXPECT_TRUE(back->domains[0].routes[0].websocket);
  // Writing the file again and comparing both texts also covers fields not checked above, such as
  // the host port 18080 and the domain's name.
  EXPECT_EQ(WriteStackFile(*back).value(), WriteStackFile(f).value());
}

// Keys past the reader's 1,024-character limit for simple keys read back; a text YAML cannot
// hold (invalid UTF-8) is refused rather than rewritten; valid multi-byte text passes.
TEST(WriteStackFileTest, LongKeysReadBackAndInvalidUTF8IsRefused) {
  StackFile f{.version = "1", .name = "p"};
  Service s{.type = "docker", .image = "i"};
  const std::string long_key(5000, 'K');
  // The second value ends with a genuine U+FFFD, the character the decoder also returns for
  // invalid bytes. The writer must tell the two apart and let this one through.
  s.env = {{long_key, "v"}, {"short", "\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD"}};
  // At 1100 bytes this name is far over kMaxNameBytes, but that limit belongs to Validate; Parse
  // and WriteStackFile accept it.
  f.services[std::string(1100, 's')] = s;
  auto text = WriteStackFile(f);
  ASSERT_OK(text);
  auto back = Parse(*text);
  ASSERT_OK(back);
  ASSERT_EQ(back->services.size(), 1u);
  EXPECT_EQ(back->services.begin()->first, std::string(1100, 's'));
  EXPECT_EQ(back->services.begin()->second.env, s.env);

  // Each case plants one bad sequence in a different place: a byte that never occurs in UTF-8, a
  // lead byte without its continuation, a lone continuation byte, and an encoded surrogate.
  struct Case {
    std::string name;
    std::function<void(StackFile&)> spoil;
  } cases[] = {
      {"service name", [](StackFile& g) { g.services["x\xFFy"] = g.services.begin()->second; }},
      {"env value", [](StackFile& g) { g.services.begin()->second.env["A"] = "\xC3"; }},
      {"host path",
       [](StackFile& g) {
         g.services.begin()->second.volumes = {{"/\x80", "/c"}};
       }},
      {"stack name", [](StackFile& g) { g.name = "\xED\xA0\x80"; }},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the valid file keeps each refusal tied to its own defect.
    StackFile g = f;
    c.spoil(g);
    auto out = WriteStackFile(g);
    ASSERT_FALSE(out.has_value());
    // Just the ending is compared, since the words before it name the place of the bad text and
    // differ between cases.
    EXPECT_TRUE(out.error().message().ends_with("is not valid UTF-8")) << out.error().message();
  }
}

TEST(ValidateTest, NamesHaveALengthLimit) {
  const std::string at_limit(kMaxNameBytes, 'n');
  const std::string over(kMaxNameBytes + 1, 'n');
  StackFile f{.version = "1", .name = at_limit};
  f.services[at_limit] = Service{.type = "docker", .image = "i"};
  EXPECT_OK(Validate(f));
  // The name at the limit stays among the services beside the longer one, so the two expected
  // problems also show that 64 bytes pass and 65 don't.
  f.name = over;
  f.services[over] = Service{.type = "docker", .image = "i"};
  EXPECT_EQ(
      ValidationProblems(f),
      (std::vector<std::string>{"name \"" + over + "\": must be at most 64 characters",
                                "service \"" + over + "\": name must be at most 64 characters"}));
}

}  // namespace
}  // namespace vt::stack
