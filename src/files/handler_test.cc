/*
 * Drives the file manager's endpoints against a real temporary directory and checks three things:
 * the reply, what is left on disk, and the audit records. The fixture builds a Handler over that
 * directory and has it register its routes with a capturing registrar. Requests are then built by
 * hand, looked up by method and path, and run against a response recorder, with no server or
 * router between. The durability tests also place a FaultFs around the requests to make chosen
 * file operations fail or to cut the power.
 */
#include "files/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/session.h"
#include "base/json.h"
#include "files/ops.h"
#include "http/recorder.h"
#include "module/caller.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"
#include "workload/group.h"

namespace vt::files {
namespace {

// Keeps what the Handler registers in two maps with the same key, such as "GET
// /api/v1/files/read", so a test can call a handler directly or look up the permission its route
// asks for. Nothing here enforces that permission; a refusal seen in these tests comes from the
// handler itself.
class Registrar final : public module::RouteRegistrar {
 public:
  void Add(std::string pattern, module::ChainKind, std::string permission,
           http::Handler handler) override {
    // The pattern is still needed as the key of the second map, so it is copied here and not
    // moved. Registering a pattern twice would overwrite its entry and not add one.
    permissions[pattern] = permission;
    handlers[pattern] = std::move(handler);
  }
  // The audit specification is dropped, so this registrar adds no records of its own and the sink
  // sees just what the Handler writes itself.
  void AddAudited(std::string pattern, module::ChainKind chain, std::string permission,
                  const module::AuditSpec&, http::Handler handler) override {
    Add(std::move(pattern), chain, std::move(permission), std::move(handler));
  }
  std::map<std::string, std::string> permissions;
  std::map<std::string, http::Handler> handlers;
};

// Flattens each record to one line, "event resource result detail", in the order written, so a
// test can compare a whole record with a single string. The request is ignored.
class Audit final : public module::AuditSink {
 public:
  void Record(const http::Request&, std::string_view event, std::string_view resource,
              std::string_view result, std::string_view detail) override {
    records.push_back(std::string(event) + " " + std::string(resource) + " " + std::string(result) +
                      " " + std::string(detail));
  }
  std::vector<std::string> records;
};

// A file that is missing or cannot be opened gives an empty string, the same as an empty file, so
// tests that need a file to be gone use lstat or NamesIn instead.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits next to the permissions, which the directory checks
// need to see 02750. A missing path gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// As root the directories the file manager makes are handed to the workload group with the
// set-group-ID bit (workload/group.h), and are that group's.
mode_t MadeDirMode() { return geteuid() == 0 ? 02750u : 0750u; }
// The group is compared only when the tests run as root; for other users this checks no more than
// that the path exists.
bool InWorkloadGroup(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 &&
         (geteuid() != 0 || st.st_gid == workload::WorkloadGroupID());
}

// Member order matters here. base_ is computed from tmp_, so tmp_ must be declared first; handler_
// keeps a pointer to audit_, so it is declared after it and destroyed before it.
class HandlerTest : public ::testing::Test {
 protected:
  // The umask is set to 022 for the whole process, so that the modes the tests expect do not
  // depend on the shell that started them.
  HandlerTest() : base_(tmp_.Join("apps")) {
    ::mkdir(base_.c_str(), 0750);
    Limits limits;
    // A limit of 64 bytes lets a test reach both sides of it with tiny files. The other limits
    // keep their defaults, and the search test relies on the default of 100 results and depth 10.
    limits.max_read_size = 64;
    handler_ = std::make_unique<Handler>(base_, &audit_, limits);
    handler_->RegisterRoutes(routes_);
    ::umask(022);
  }

  struct Reply {
    int status;
    // Null when the reply is not JSON; raw holds the bytes in either case.
    base::Json body;
    std::string raw;
    http::Headers headers;
  };

  // Runs one request through the registered handler, in the role of an operator unless admin is
  // set. The target is split at the first "?": "/api/v1/files/read?path=/b.txt" gives the path
  // "/api/v1/files/read", which selects the handler, and the raw query "path=/b.txt", whose
  // percent escapes are left for the handler to decode.
  Reply Do(const std::string& method, const std::string& target, std::string body = "",
           bool admin = false, std::string content_type = "application/json") {
    http::Request r;
    r.method = method;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    r.target = target;
    r.body = std::move(body);
    r.headers.Set("Content-Type", content_type);
    auto session = std::make_shared<auth::Session>();
    session->role = admin ? "admin" : "operator";
    r.ctx = module::ContextWithSession(r.ctx, session);
    http::ResponseRecorder w;
    auto it = routes_.handlers.find(method + " " + r.path);
    // An unknown route is reported as a test failure and the call is then skipped, since going
    // through the end iterator would crash the whole test program.
    EXPECT_NE(it, routes_.handlers.end()) << method << " " << r.path;
    if (it != routes_.handlers.end()) it->second(w, r);
    auto parsed = base::ParseJSON(w.body());
    return {w.code(), parsed ? *parsed : base::Json(), w.body(), w.result_headers()};
  }
  Reply Post(const std::string& path, const base::Json& body, bool admin = false) {
    return Do("POST", path, body.dump(), admin);
  }
  // Gives an empty string when the body has no error object, so a success can never match an
  // expected refusal text.
  static std::string Message(const Reply& r) {
    return r.body.contains("error") ? r.body["error"]["message"].get<std::string>() : "";
  }

  testing::TempDir tmp_;
  std::string base_;
  Audit audit_;
  Registrar routes_;
  std::unique_ptr<Handler> handler_;
};

// An archive the library cannot read answers the step alone: its messages may name host paths,
// so the cause stays in the process log.
TEST_F(HandlerTest, UnreadableArchivesAnswerTheStepAlone) {
  // The length 10 is given because the header contains zero bytes: without it the string would end
  // at the first of them, after three bytes.
  std::ofstream(base_ + "/cut.tar.gz", std::ios::binary)
      << std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) << "not deflate data";
  std::ofstream(base_ + "/junk.zip", std::ios::binary) << "PK\x03\x04 junk that ends early";
  for (const char* name : {"/cut.tar.gz", "/junk.zip"}) {
    SCOPED_TRACE(name);
    Reply r = Post("/api/v1/files/extract", {{"archive_path", name}, {"out_path", "/out"}});
    EXPECT_EQ(r.status, 500) << r.raw;
    // Compares the whole error object, so a cause leaking out in an additional field would fail
    // the test as well as one in the message.
    EXPECT_EQ(r.body["error"],
              (base::Json{{"code", "INTERNAL_ERROR"}, {"message", "failed to extract archive"}}));
  }
}

TEST_F(HandlerTest, RoutesAndPermissions) {
  // Counts distinct method and path pairs, so two routes sharing a pattern would show up as a
  // lower number.
  EXPECT_EQ(routes_.handlers.size(), 13u);
  EXPECT_EQ(routes_.permissions["GET /api/v1/files/download"], "view_files");
  EXPECT_EQ(routes_.permissions["POST /api/v1/files/upload"], "manage_files");
}

TEST_F(HandlerTest, WriteReadListAndTheReadLimit) {
  // Neither /new nor /new/dir exists yet: a write makes the missing parents, and the checks below
  // cover their mode and group as well as the file's.
  auto r = Post("/api/v1/files/write", {{"path", "/new/dir/a.txt"}, {"content", "hello"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["path"], "/new/dir/a.txt");
  EXPECT_EQ(ModeOf(base_ + "/new/dir"), MadeDirMode());
  EXPECT_TRUE(InWorkloadGroup(base_ + "/new/dir"));
  EXPECT_TRUE(InWorkloadGroup(base_ + "/new/dir/a.txt"));
  EXPECT_EQ(ModeOf(base_ + "/new/dir/a.txt"), 0640u & ~022u);
  ::chmod((base_ + "/new/dir/a.txt").c_str(), 0604);
  // The same file named without its leading "/". The audit record further down still carries the
  // path with it, so both spellings lead to one resource text.
  r = Post("/api/v1/files/write", {{"path", "new/dir/a.txt"}, {"content", "again"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(ReadWhole(base_ + "/new/dir/a.txt"), "again");
  EXPECT_EQ(ModeOf(base_ + "/new/dir/a.txt"), 0604u);  // an existing file keeps its mode
  EXPECT_EQ(audit_.records.back(), "file.write file:/new/dir/a.txt ok Wrote file content");
  // A chmod of such a directory keeps what hands its new files to the group.
  r = Post("/api/v1/files/chmod", {{"path", "new/dir"}, {"mode", "755"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // As root this is 02750 - 0750 + 0755 = 02755, so the set-group-ID bit outlives a chmod that
  // names only 755. For other users it is plain 0755.
  EXPECT_EQ(ModeOf(base_ + "/new/dir"), MadeDirMode() - 0750u + 0755u);

  // A failed write (a directory in the way) leaves everything as it was.
  ::mkdir((base_ + "/box.txt").c_str(), 0750);
  // The name ends in .txt so that the extension policy lets it through and the failure comes from
  // the write itself.
  r = Post("/api/v1/files/write", {{"path", "/box.txt"}, {"content", "x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "failed to write file");

  // 64 bytes is exactly the fixture's read limit and is still served; 65 is the first size
  // refused.
  std::ofstream(base_ + "/b.txt") << std::string(64, 'b');
  std::ofstream(base_ + "/c.txt") << std::string(65, 'c');
  r = Do("GET", "/api/v1/files/read?path=/b.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["size"], 64);
  r = Do("GET", "/api/v1/files/read?path=c.txt");
  EXPECT_EQ(r.status, 400);
  // The limit is printed in whole megabytes, so 64 bytes shows as 0.
  EXPECT_EQ(Message(r), "file too large to read in browser (max 0 MB)");

  ::symlink("new/dir", (base_ + "/link").c_str());
  r = Do("GET", "/api/v1/files");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["path"], "/.");
  std::vector<std::string> names;
  for (const auto& e : r.body["data"]["entries"]) names.push_back(e["path"]);
  // The order is part of the check: entries come sorted by name, with the directories box.txt and
  // new among the rest and not grouped first.
  EXPECT_EQ(names, (std::vector<std::string>{"/b.txt", "/box.txt", "/c.txt", "/link", "/new"}));
  // Entry 3 is /link. It points to a directory but is listed as what it is itself, a link with
  // mode 777, so the listing does not follow links.
  EXPECT_EQ(r.body["data"]["entries"][3]["is_dir"], false);
  EXPECT_EQ(r.body["data"]["entries"][3]["mode"], "777");
}

TEST_F(HandlerTest, ProtectedNamesAndThePolicyGuardEveryChange) {
  std::ofstream(base_ + "/.env") << "SECRET=1";
  std::ofstream(base_ + "/.ENV") << "SECRET=2";
  std::ofstream(base_ + "/notes.txt") << "n";
  ::mkdir((base_ + "/Certs").c_str(), 0750);
  // Almost every row is sent as an administrator, to show that the role lifts none of these
  // refusals. The one operator row, prod.env, is the refusal that does depend on the role. It also
  // separates two rules: ".env" is a protected name, while "prod.env" only has a restricted
  // extension.
  struct Case {
    std::string what, route;
    base::Json body;
    bool admin;
    int status;
    std::string message;
  } cases[] = {
      // clang-format off
      {"delete .ENV", "delete", {{"path", ".ENV"}}, true, 403,
       "this path is protected and cannot be deleted"},
      {"delete Certs", "delete", {{"path", "/Certs"}}, true, 403,
       "this path is protected and cannot be deleted"},
      {"delete base", "delete", {{"path", "/"}}, true, 403, "the base directory cannot be deleted"},
      {"write .env", "write", {{"path", "/.env"}, {"content", "x"}}, true, 403,
       "this path is protected and cannot be modified"},
      {"write script", "write", {{"path", "/run.sh"}, {"content", "x"}}, true, 415,
       "file type '.sh' is not allowed"},
      {"write env type", "write", {{"path", "/prod.env"}, {"content", "x"}}, false, 403,
       "uploading '.env' files requires admin privileges"},
      {"rename onto key", "rename", {{"old_path", "notes.txt"}, {"new_path", "site.key"}}, true,
       403, "this path is protected and cannot be modified"},
      {"rename to script", "rename", {{"old_path", "notes.txt"}, {"new_path", "notes.bash"}}, true,
       415, "file type '.bash' is not allowed"},
      {"rename .env away", "rename", {{"old_path", ".env"}, {"new_path", "x.txt"}}, true, 403,
       "this path is protected and cannot be modified"},
      {"chmod .env", "chmod", {{"path", ".env"}, {"mode", "644"}}, true, 403,
       "this path is protected and cannot be modified"},
      {"chmod suid", "chmod", {{"path", "notes.txt"}, {"mode", "4755"}}, true, 400,
       "setting SUID, SGID, or sticky bits is not allowed"},
      {"chmod sticky", "chmod", {{"path", "notes.txt"}, {"mode", "1777"}}, true, 400,
       "setting SUID, SGID, or sticky bits is not allowed"},
      {"chmod 9", "chmod", {{"path", "notes.txt"}, {"mode", "9"}}, true, 400,
       "invalid octal mode (e.g. 755)"},
      {"chmod rwx", "chmod", {{"path", "notes.txt"}, {"mode", "rwx"}}, true, 400,
       "invalid octal mode (e.g. 755)"},
      {"traversal", "delete", {{"path", "a/../notes.txt"}}, true, 400,
       "access denied: path traversal not allowed"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Post("/api/v1/files/" + c.route, c.body, c.admin);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(Message(r), c.message);
  }
  // No row may have had an effect: the files keep their bytes, and since only successful changes
  // are recorded, the audit list is still empty.
  EXPECT_EQ(ReadWhole(base_ + "/.env"), "SECRET=1");
  EXPECT_EQ(ReadWhole(base_ + "/notes.txt"), "n");
  EXPECT_TRUE(audit_.records.empty());

  // Reading a protected name is for administrators only.
  EXPECT_EQ(Do("GET", "/api/v1/files/read?path=/.env").status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/files/download?path=/.env").status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/files/read?path=/.env", "", true).status, 200);

  // Octal 10755 has a bit above the three special ones, so it is not refused as 4755 and 1777 are;
  // masked with 0777 it becomes 0755.
  auto r = Post("/api/v1/files/chmod", {{"path", "notes.txt"}, {"mode", "10755"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ModeOf(base_ + "/notes.txt"), 0755u);  // only the bits 0777 are applied
}

TEST_F(HandlerTest, LinksAreRenamedAndDeletedThemselves) {
  ::mkdir((base_ + "/releases").c_str(), 0750);
  std::ofstream(base_ + "/releases/index.html") << "v1";
  ::symlink("releases", (base_ + "/current").c_str());
  auto r = Post("/api/v1/files/rename", {{"old_path", "/current"}, {"new_path", "/live"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  struct stat st;
  // lstat is needed here because stat would follow the link and report the directory behind it.
  // The check after it makes sure that the target's content stayed where it was.
  ASSERT_EQ(::lstat((base_ + "/live").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(::lstat((base_ + "/releases/index.html").c_str(), &st), 0);
  r = Post("/api/v1/files/delete", {{"path", "/live"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(::lstat((base_ + "/live").c_str(), &st), 0);
  EXPECT_EQ(::lstat((base_ + "/releases/index.html").c_str(), &st), 0);
  // Unlike a write, a rename does not create the missing parent directory of its new path, so this
  // fails.
  r = Post("/api/v1/files/rename", {{"old_path", "/releases"}, {"new_path", "/missing/x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "failed to rename file");
  // A rename is recorded without a kind, so its resource is the bare old path "current"; a delete
  // has the kind "file" and keeps the leading "/".
  EXPECT_EQ(audit_.records[0], "file.rename current ok Renamed /current -> /live");
  EXPECT_EQ(audit_.records[1], "file.delete file:/live ok Deleted path: /live");
}

// A rename or an extraction never replaces an existing file unless the request says so; the
// file that was there keeps its bytes.
TEST_F(HandlerTest, ExistingFilesAreReplacedOnlyWhenAsked) {
  std::ofstream(base_ + "/notes.txt") << "my notes";
  std::ofstream(base_ + "/bundle.zip") << "zip bytes";
  ::mkdir((base_ + "/docs").c_str(), 0750);
  std::ofstream(base_ + "/docs/notes.txt") << "other notes";
  // The rows share the same files, and both are compared after each row, so a row that moved or
  // replaced one would be caught at once. Naming an existing folder as the new path is a conflict,
  // not a request to move into it, and renaming a file onto itself succeeds without changing
  // anything.
  struct Case {
    const char* name;
    base::Json body;
    int status;
  } cases[] = {
      {"onto a file", {{"old_path", "/bundle.zip"}, {"new_path", "/notes.txt"}}, 409},
      {"into a folder onto a file",
       {{"old_path", "/notes.txt"}, {"new_path", "/docs/notes.txt"}},
       409},
      {"onto a folder", {{"old_path", "/notes.txt"}, {"new_path", "/docs"}}, 409},
      {"overwrite not a flag",
       {{"old_path", "/bundle.zip"}, {"new_path", "/notes.txt"}, {"overwrite", "yes"}},
       400},
      {"a name longer than 255 bytes",
       {{"old_path", "/notes.txt"}, {"new_path", "/" + std::string(300, 'n') + ".txt"}},
       400},
      {"onto itself", {{"old_path", "/notes.txt"}, {"new_path", "/notes.txt"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/api/v1/files/rename", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(ReadWhole(base_ + "/notes.txt"), "my notes");
    EXPECT_EQ(ReadWhole(base_ + "/bundle.zip"), "zip bytes");
  }
  auto r = Post("/api/v1/files/rename", {{"old_path", "/bundle.zip"}, {"new_path", "/notes.txt"}});
  EXPECT_EQ(r.body["error"], (base::Json{{"code", "CONFLICT"},
                                         {"message",
                                          "'notes.txt' already exists; set overwrite "
                                          "to replace it"}}));
  // /x.txt does not exist, yet the answer is about the length of the new name (300 + 4 = 304
  // bytes), so that check comes before the source is looked for.
  r = Post("/api/v1/files/rename",
           {{"old_path", "/x.txt"}, {"new_path", "/" + std::string(300, 'n') + ".txt"}});
  EXPECT_EQ(Message(r), "new_path: the name is longer than 255 bytes");
  r = Post("/api/v1/files/rename",
           {{"old_path", "/bundle.zip"}, {"new_path", "/notes.txt"}, {"overwrite", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ReadWhole(base_ + "/notes.txt"), "zip bytes");

  // An archive holding docs/notes.txt, unpacked where that file is.
  r = Post("/api/v1/files/archive",
           {{"paths", {"/docs"}}, {"out_path", "/docs.zip"}, {"format", "zip"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The archive holds "other notes" and the disk now "other notes changed", so the bytes tell
  // whether the extraction replaced the file.
  std::ofstream(base_ + "/docs/notes.txt", std::ios::app) << " changed";
  r = Post("/api/v1/files/extract", {{"archive_path", "/docs.zip"}, {"out_path", "/"}});
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(ReadWhole(base_ + "/docs/notes.txt"), "other notes changed");
  r = Post("/api/v1/files/extract",
           {{"archive_path", "/docs.zip"}, {"out_path", "/"}, {"overwrite", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ReadWhole(base_ + "/docs/notes.txt"), "other notes");
  // Nothing is in the way under a new folder, so no overwrite flag is needed.
  r = Post("/api/v1/files/extract", {{"archive_path", "/docs.zip"}, {"out_path", "/fresh"}});
  EXPECT_EQ(r.status, 200) << r.raw;
}

// Builds a form body with the fixed boundary "B", which must match the Content-Type the callers
// send. The path field is put before the files and left out when empty; the target folder then
// comes from the query or is the base. Names and contents go in unescaped, so they must not
// contain quotes or the boundary.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& path = "") {
  std::string body;
  if (!path.empty()) {
    body += "--B\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path + "\r\n";
  }
  for (const auto& [name, content] : files) {
    body += "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + "--B--\r\n";
}

TEST_F(HandlerTest, UploadPolicy) {
  const std::string type = "multipart/form-data; boundary=B";
  auto r = Do("POST", "/api/v1/files/upload", Multipart({{"report.pdf", "%PDF-1.4"}}, "/docs"),
              false, type);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ModeOf(base_ + "/docs"), MadeDirMode());
  // The same name again does not replace the first upload: the new file gets " (1)" before its
  // extension, while the reply's name stays the one the client sent.
  r = Do("POST", "/api/v1/files/upload", Multipart({{"report.pdf", "%PDF-1.5"}}, "/docs"), false,
         type);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["uploaded"][0]["name"], "report.pdf");
  EXPECT_EQ(r.body["data"]["uploaded"][0]["path"], "/docs/report (1).pdf");

  // A refused file takes the request's earlier files with it, and the refusal names it.
  r = Do("POST", "/api/v1/files/upload?path=/docs", Multipart({{"a.txt", "a"}, {"b.exe", "MZ"}}),
         false, type);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(Message(r), "file type '.exe' is not allowed: b.exe");
  struct stat st;
  EXPECT_NE(::lstat((base_ + "/docs/a.txt").c_str(), &st), 0);
  r = Do("POST", "/api/v1/files/upload?path=/docs",
         Multipart({{"ok.txt", "fine"}, {"logo.png", "not a png"}}), false, type);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(Message(r),
            "file content validation failed: file content does not match .png format: logo.png");
  EXPECT_NE(::lstat((base_ + "/docs/ok.txt").c_str(), &st), 0);
  EXPECT_NE(::lstat((base_ + "/docs/logo.png").c_str(), &st), 0);

  // Only the last part of a client's file name is used, so the first file lands directly in the
  // base. The second is skipped without failing the request, which is why the count is 1.
  r = Do("POST", "/api/v1/files/upload",
         Multipart({{"../../etc/passwd.txt", "x"}, {"a:b.txt", ""}}), false, type);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["count"], 1);
  EXPECT_EQ(r.body["data"]["uploaded"][0]["path"], "/passwd.txt");
  r = Do("POST", "/api/v1/files/upload", Multipart({{"production.env", "A=1"}}), false, type);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"]["code"], "INSUFFICIENT_PRIVILEGE");
  EXPECT_EQ(
      Do("POST", "/api/v1/files/upload", Multipart({{"production.env", "A=1"}}), true, type).status,
      200);
  // A body that is no form at all, or a malformed one, is the client's mistake.
  r = Do("POST", "/api/v1/files/upload", "{}", false, "application/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "invalid multipart form: request Content-Type isn't multipart/form-data");
  r = Do("POST", "/api/v1/files/upload", "--B\r\nno colon\r\n\r\nx\r\n--B--\r\n", false,
         "multipart/form-data; boundary=B");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "invalid multipart form: multipart: malformed part header");
  // Still the record of the administrator's upload ("A=1" is 3 bytes), so the two malformed
  // requests after it added none.
  EXPECT_EQ(audit_.records.back(),
            "file.upload file:/production.env ok Uploaded file: production.env (3 bytes)");
}

// Lists what is really on disk, temporaries included, which the listing endpoint hides. Sorted
// because a directory iterator promises no order.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Stored uploads are on disk before the reply, so a power cut right after it keeps every file
// whole; a failed write or sync refuses the request and leaves none of its files. A request
// stopped midway leaves only its temporary, which the listing never shows and the start-up
// sweep takes.
TEST_F(HandlerTest, UploadsSurviveAPowerCutAndAreNeverSeenHalfWritten) {
  using Op = testing::FaultFs::Op;
  const std::string type = "multipart/form-data; boundary=B";
  {
    testing::FaultFs fs;
    auto r = Do("POST", "/api/v1/files/upload", Multipart({{"a.txt", "alpha"}, {"b.txt", "beta"}}),
                false, type);
    ASSERT_EQ(r.status, 200) << r.raw;
    fs.PowerCut();
  }
  EXPECT_EQ(ReadWhole(base_ + "/a.txt"), "alpha");
  EXPECT_EQ(ReadWhole(base_ + "/b.txt"), "beta");
  const std::vector<std::string> stored{"a.txt", "b.txt"};
  EXPECT_EQ(NamesIn(base_), stored);

  // Each round has its own FaultFs, so one fault does not carry over to the next. The directory
  // must be back to the two stored files every time, whichever step failed.
  for (const Op op : {Op::kWrite, Op::kSync, Op::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    testing::FaultFs fs;
    fs.FailOn(op);
    auto r = Do("POST", "/api/v1/files/upload", Multipart({{"c.txt", "gamma"}, {"d.txt", "d"}}),
                false, type);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Message(r), "failed to save file");
    EXPECT_EQ(NamesIn(base_), stored);
  }

  {
    testing::FaultFs fs;
    fs.StopAfter(Op::kWrite);
    EXPECT_EQ(
        Do("POST", "/api/v1/files/upload", Multipart({{"e.txt", "epsilon"}}), false, type).status,
        500);
  }
  // The two stored files plus the temporary of the stopped upload.
  ASSERT_EQ(NamesIn(base_).size(), 3u);
  auto r = Do("GET", "/api/v1/files");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> listed;
  for (const auto& e : r.body["data"]["entries"]) listed.push_back(e["path"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"/a.txt", "/b.txt"}));
  // The cutoff lies one second ahead so that the temporary made a moment ago already counts as
  // stale. The result is the number of files removed.
  EXPECT_EQ(SweepStaleTemporaries(base_, base::Time::Now() + std::chrono::seconds(1)), 1);
  EXPECT_EQ(NamesIn(base_), stored);
}

// A write answered 200 and a rename answered 200 are on disk: a power cut right after the reply
// keeps the new content and the new names; a failed sync refuses the request.
TEST_F(HandlerTest, WritesAndRenamesSurviveAPowerCut) {
  using Op = testing::FaultFs::Op;
  std::ofstream(base_ + "/old.txt") << "earlier";
  ::mkdir((base_ + "/sub").c_str(), 0750);
  std::ofstream(base_ + "/move.txt") << "moved";
  {
    testing::FaultFs fs;
    ASSERT_EQ(Post("/api/v1/files/write", {{"path", "/old.txt"}, {"content", "replaced"}}).status,
              200);
    ASSERT_EQ(Post("/api/v1/files/write", {{"path", "/new.txt"}, {"content", "new"}}).status, 200);
    auto r = Post("/api/v1/files/rename", {{"old_path", "/new.txt"}, {"new_path", "/renamed.txt"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    // This rename crosses directories, so both the one losing the name and the one gaining it have
    // to survive the power cut.
    r = Post("/api/v1/files/rename", {{"old_path", "/move.txt"}, {"new_path", "/sub/move.txt"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    fs.PowerCut();
  }
  EXPECT_EQ(ReadWhole(base_ + "/old.txt"), "replaced");
  EXPECT_EQ(ReadWhole(base_ + "/renamed.txt"), "new");
  EXPECT_EQ(ReadWhole(base_ + "/sub/move.txt"), "moved");
  // The old names must be gone as well: neither new.txt nor move.txt may come back beside its
  // renamed copy.
  EXPECT_EQ(NamesIn(base_), (std::vector<std::string>{"old.txt", "renamed.txt", "sub"}));
  for (const Op op : {Op::kWrite, Op::kSync, Op::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    testing::FaultFs fs;
    fs.FailOn(op);
    EXPECT_EQ(Post("/api/v1/files/write", {{"path", "/old.txt"}, {"content", "lost"}}).status, 500);
    // The earlier content is required only after a failed write or file sync. When the directory
    // sync fails, the test fixes the status and leaves open which content is there.
    if (op != Op::kSyncDir) {
      EXPECT_EQ(ReadWhole(base_ + "/old.txt"), "replaced");
    }
  }
  testing::FaultFs fs;
  fs.FailOn(Op::kSyncDir);
  EXPECT_EQ(
      Post("/api/v1/files/rename", {{"old_path", "/renamed.txt"}, {"new_path", "/r2.txt"}}).status,
      500);
}

TEST_F(HandlerTest, SearchCapDepthAndPattern) {
  std::string dir = base_;
  for (int level = 0; level < 13; ++level) {
    dir += "/d" + std::to_string(level);
    ::mkdir(dir.c_str(), 0750);
    std::ofstream(dir + "/x.log") << "l";  // level 0 lies directly below the start
  }
  // These 120 files alone exceed the default cap of 100 results, whatever the nested directories
  // add.
  for (int i = 0; i < 120; ++i) std::ofstream(base_ + "/f" + std::to_string(i) + ".log") << "";
  auto r = Do("GET", "/api/v1/files/search?pattern=*.log");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["results"].size(), 100u);
  // Starting at /d0, the files in d0 to d10 have depths 0 to 10, which makes 11 results; those in
  // d11 and d12 lie too deep. Stopping at the depth limit is not reported as a warning.
  r = Do("GET", "/api/v1/files/search?pattern=x.log&path=/d0");
  ASSERT_EQ(r.status, 200);
  // d0/x.log is depth 0; the last one returned lies eleven levels below the start.
  EXPECT_EQ(r.body["data"]["results"].size(), 11u);
  EXPECT_TRUE(r.body["data"]["warnings"].is_null());
  // No match gives null and not an empty array.
  r = Do("GET", "/api/v1/files/search?pattern=nothing*");
  EXPECT_TRUE(r.body["data"]["results"].is_null());
  // %5B decodes to "[", a character class that is never closed.
  r = Do("GET", "/api/v1/files/search?pattern=%5B");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "invalid search pattern: syntax error in pattern");
  // A start folder that does not exist is answered like a search without matches, not with 404.
  r = Do("GET", "/api/v1/files/search?pattern=*&path=/nope");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["data"]["results"].is_null());
}

TEST_F(HandlerTest, DownloadRanges) {
  std::ofstream(base_ + "/data.bin") << "0123456789";
  http::Request r;
  auto session = std::make_shared<auth::Session>();
  // Builds its own request because Do has no way to set a Range header. The request carries no
  // session, which is enough for a name that is not protected.
  auto reply = [&](const std::string& range) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/files/download";
    req.raw_query = "path=/data.bin";
    if (!range.empty()) req.headers.Set("Range", range);
    http::ResponseRecorder w;
    routes_.handlers["GET /api/v1/files/download"](w, req);
    return std::make_pair(w.code(), w.body());
  };
  EXPECT_EQ(reply(""), std::make_pair(200, std::string("0123456789")));
  // Both ends of a range count, so 2-4 is three bytes; "-3" asks for the last three.
  EXPECT_EQ(reply("bytes=2-4"), std::make_pair(206, std::string("234")));
  EXPECT_EQ(reply("bytes=-3"), std::make_pair(206, std::string("789")));
}

}  // namespace
}  // namespace vt::files
