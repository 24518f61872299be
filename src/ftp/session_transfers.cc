// The FTP session's file commands: paths under the account's root (PWD, CWD, MKD, RMD, DELE,
// RNFR/RNTO, SIZE, MDTM, REST), its data connections (PASV, PORT, PROT'd TLS) and the transfers
// over them (LIST, NLST, RETR, STOR). Its command loop and login are in session.cc.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/dir_size.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "ftp/session.h"
#include "net/addr.h"
#include "net/dial.h"
#include "net/writer.h"
#include "store/ftp.h"
#include "store/users.h"
#include "workload/group.h"

namespace vt::ftp {
namespace {

using namespace std::chrono_literals;

constexpr auto kDataOpenWait = 30s;   // connecting or waiting for a data connection
constexpr size_t kBlock = 256 << 10;  // transfer block

}  // namespace

// --- Paths ---

Mapped Session::Map(std::string_view arg) const { return ResolveChrootPath(cwd_, arg, root_); }

Mapped Session::MapEntry(std::string_view arg) const {
  std::string p(arg.empty() ? cwd_ : arg);
  if (p.front() != '/') p = cwd_ + "/" + p;
  const std::string clean = CleanRooted(p);
  if (clean == "/") return {root_, false};
  const size_t slash = clean.rfind('/');
  const Mapped parent = ResolveChrootPath("/", clean.substr(0, slash), root_);
  if (!parent.inside) return {root_, false};
  return {parent.path + "/" + clean.substr(slash + 1), true};
}

// Quotes inside the name are doubled, as in MKD's reply, so clients read the name back whole.
void Session::Pwd(std::string_view) { Reply(257, QuotePath(cwd_) + " is the current directory"); }

void Session::Cwd(std::string_view arg) {
  // A path that cannot be mapped (a missing parent, or one leading out of the root) is no
  // directory to change to: the client stays where it was, so its next upload lands there.
  const Mapped m = Map(arg);
  if (!m.inside || !dir_.OpenAt(m.path, O_PATH | O_DIRECTORY)) {
    Reply(550, "Directory not found");
    return;
  }
  cwd_ = ToChrootPath(m.path, root_);
  Reply(250, "Directory changed");
}

void Session::Mkd(std::string_view arg) {
  const Mapped m = Map(arg);
  const base::Status made = dir_.MakeDir(m.path, 0750);
  if (made) {
    Reply(257, QuotePath(ToChrootPath(m.path, root_)) + " created");
  } else if (made.error().Is(base::ErrorCode::kAlreadyExists)) {
    Reply(550, "Directory already exists");
  } else if (made.error().Is(base::ErrorCode::kNotFound)) {
    Reply(553, "Parent directory not found");
  } else {
    // The text names the client's own view of the path, never where its root lies on the host.
    Reply(550, "Create directory failed: " + made.error().message());
  }
}

void Session::Remove(std::string_view arg, std::string_view ok, std::string_view failed) {
  const Mapped m = MapEntry(arg);
  if (!m.inside || !dir_.Remove(m.path)) {
    Reply(550, failed);
    return;
  }
  Reply(250, ok);
}

void Session::Rnfr(std::string_view arg) {
  // A source outside the root is noted as none, so the RNTO that follows fails.
  const Mapped m = MapEntry(arg);
  rename_from_ = m.inside ? m.path : std::string();
  has_rename_ = true;
  Reply(350, "Ready for destination name");
}

void Session::Rnto(std::string_view arg) {
  if (!logged_in_ || !has_rename_) {
    Reply(503, "Bad sequence");
    return;
  }
  const std::string from = rename_from_;
  rename_from_.clear();
  has_rename_ = false;
  const Mapped to = MapEntry(arg);
  if (from.empty() || !to.inside) {
    Reply(550, "Rename failed");
    return;
  }
  // A rename never replaces what is there: the client deletes it first if it means to.
  if (auto renamed = dir_.RenameNoReplace(from, to.path); !renamed) {
    if (renamed.error().Is(base::ErrorCode::kAlreadyExists)) {
      Reply(553, "Rename refused: destination already exists");
    } else {
      Reply(550, "Rename failed");
    }
    return;
  }
  Reply(250, "Rename successful");
}

void Session::Size(std::string_view arg) {
  // What does not map into the root is not the root's own size: refused as RNFR and DELE are.
  const Mapped m = Map(arg);
  auto st = m.inside ? dir_.Stat(m.path) : base::Result<struct stat>(base::NotFound("outside"));
  if (!st) {
    Reply(550, "File not found");
    return;
  }
  Reply(213, std::to_string(static_cast<int64_t>(st->st_size)));
}

void Session::Mdtm(std::string_view arg) {
  const Mapped m = Map(arg);
  auto st = m.inside ? dir_.Stat(m.path) : base::Result<struct stat>(base::NotFound("outside"));
  if (!st) {
    Reply(550, "File not found");
    return;
  }
  Reply(213, FormatMDTM(st->st_mtime));
}

void Session::Rest(std::string_view arg) {
  const auto offset = ParseRestOffset(arg);
  if (!offset) {
    Reply(501, "Syntax error in offset");
    return;
  }
  rest_ = *offset;
  Reply(350, fmt::format("Restarting at {}", rest_));
}

// --- Data connections ---

void Session::Pasv(std::string_view) {
  // One pending passive port per session: the earlier listener goes first.
  passive_.reset();
  active_addr_.clear();
  std::string host = PlainIPv4(net::HostOf(conn_.local_addr()));
  if (host.find(':') != std::string::npos) host = "0.0.0.0";
  // The account's own share of the range and its address's: one account, from however many
  // addresses, leaves ports for the others.
  auto opened =
      server_.passive().Open(host, account_id_, client_ip_, protect_data_ ? tls_ctx_ : nullptr);
  if (!opened) {
    // Counted on the server's metrics, not logged: a signed-in client may ask as often as it
    // likes.
    Reply(425, "Can't open data connection");
    return;
  }
  passive_ = std::move(*opened);
  std::string bytes = host;
  std::replace(bytes.begin(), bytes.end(), '.', ',');
  const int port = passive_->port();
  Reply(227, fmt::format("Entering Passive Mode ({},{},{})", bytes, port / 256, port % 256));
}

void Session::Port(std::string_view arg) {
  auto target = ParsePortArg(arg);
  if (!target) {
    Reply(501, target.error().message());
    return;
  }
  if (target->host != client_ip_) {
    base::Logf("[ftp] PORT command rejected: client IP {} tried to connect to {}", client_ip_,
               target->host);
    Reply(502, "PORT command rejected: IP must match client address");
    return;
  }
  active_addr_ = fmt::format("{}:{}", target->host, target->port);
  Reply(200, "PORT command successful");
}

void Session::SetData(std::unique_ptr<net::Conn> conn) {
  DropData();
  data_ = std::move(conn);
  if (data_ != nullptr) server_.BeginTransfer(data_.get());
}

void Session::DropData() {
  if (data_ == nullptr) return;
  server_.EndTransfer(data_.get());
  data_.reset();
}

base::Status Session::OpenData() {
  DropData();
  data_listener_.reset();
  const std::string active = std::move(active_addr_);
  active_addr_.clear();
  const auto deadline = net::Conn::Clock::now() + kDataOpenWait;
  const auto stop = [this] { return server_.closing(); };
  if (!active.empty()) {
    auto conn = net::Dial(active, deadline);
    if (!conn) return base::Wrap(conn.error(), "active mode connection failed");
    SetData(std::move(*conn));
    return base::Ok();
  }
  if (passive_ != nullptr) {
    std::unique_ptr<PassiveListener> listener = std::move(passive_);
    if (!listener->WaitKept(deadline, stop)) {
      return base::Unavailable("passive mode connection timeout");
    }
    if (listener->protects()) {
      data_listener_ = std::move(listener);
      return base::Ok();
    }
    VT_ASSIGN_OR_RETURN(auto conn, listener->Take(deadline, stop));
    SetData(std::move(conn));
    return base::Ok();
  }
  // Without PASV or PORT there is nothing to wait for but the time, on the store's clock.
  const base::Clock& clock = server_.store().clock();
  const base::Clock::MonoTime until = clock.Monotonic() + kDataOpenWait;
  while (!server_.closing() && !conn_.PeerClosed()) {
    const base::Clock::MonoTime now = clock.Monotonic();
    if (now >= until) break;
    (void)clock.SleepUntil(std::min(now + 200ms, until), std::stop_token());
  }
  return base::Unavailable("passive mode connection timeout");
}

bool Session::OpenDataOrReply() {
  if (auto st = OpenData(); !st) {
    Reply(425, "Can't open data connection: " + st.error().message());
    return false;
  }
  return true;
}

void Session::EndTransfer(bool sent) {
  if (sent) {
    CloseAndReply(226, "Transfer complete");
  } else {
    CloseAndReply(426, "Connection closed; transfer aborted");
  }
}

void Session::CloseAndReply(int code, std::string_view text) {
  data_listener_.reset();
  if (data_ != nullptr) data_->Close();
  Reply(code, text);
  // Only now: a shutdown waits for this reply.
  DropData();
}

net::Conn* Session::ProtectData() {
  base::Status st = base::Ok();
  if (data_listener_ != nullptr) {
    auto conn = data_listener_->Take(net::Conn::Clock::now() + kDataOpenWait,
                                     [this] { return server_.closing(); });
    data_listener_.reset();
    if (conn) {
      SetData(std::move(*conn));
    } else {
      st = std::move(conn).error();
    }
  } else if (protect_data_ && !data_->tls()) {
    data_->SetDeadline(net::Conn::Clock::now() + kDataOpenWait);
    st = data_->StartTLS(*tls_ctx_);
  }
  if (!st) {
    base::Logf("[ftp] TLS handshake on data connection failed: {}", st.error().message());
    CloseAndReply(425, "Can't open data connection: TLS handshake failed");
    return nullptr;
  }
  return data_.get();
}

void Session::List(std::string_view arg, bool names_only) {
  if (!OpenDataOrReply()) return;
  const Mapped m = Map(arg);
  auto dir = dir_.OpenAt(m.path, O_RDONLY | O_DIRECTORY);
  auto names = dir ? base::ReadNames(dir->get(), dir_.Shown(m.path))
                   : base::Result<std::vector<std::string>>(dir.error());
  if (!names) {
    CloseAndReply(550, "Failed to read directory");
    return;
  }
  // Uploads in progress (or left by an earlier run) are not files of the site yet.
  std::erase_if(*names, [](const std::string& name) { return base::IsNodeTemporaryName(name); });
  std::string out;
  for (const std::string& name : *names) {
    if (names_only) {
      out += name + "\r\n";
      continue;
    }
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out += FormatListLine(st, name);
  }
  Reply(150, "Opening data connection");
  net::Conn* dc = ProtectData();
  if (dc == nullptr) return;
  Deadline(*dc);
  EndTransfer(dc->Write(out).has_value());
}

void Session::Retr(std::string_view arg) {
  if (!OpenDataOrReply()) return;
  // A mapped path has no link left but in its last name, where a link is one whose target is
  // missing: it is never followed (it may lead out of the root).
  const int fd = base::OpenBeneath(dir_.fd(), dir_.Rel(Map(arg).path), O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    CloseAndReply(550, "File not found");
    return;
  }
  const int64_t offset = rest_;
  rest_ = 0;
  // A resuming client appends what it gets to what it has: data from any other place than the
  // offset it asked for would corrupt its copy.
  if (offset > st.st_size) {
    ::close(fd);
    CloseAndReply(554, "Restart offset beyond end of file");
    return;
  }
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) != offset) {
    ::close(fd);
    CloseAndReply(451, "File read error");
    return;
  }
  Reply(150, "Opening data connection");
  net::Conn* dc = ProtectData();
  if (dc == nullptr) {
    ::close(fd);
    return;
  }
  bool ok = true;
  std::vector<char> buf(kBlock);
  for (;;) {
    if (server_.closing()) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    Deadline(*dc);
    if (!dc->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  EndTransfer(ok);
}

DiskBound Session::DiskBoundOfAccount() {
  // Read at every upload, so that a changed quota or limit holds from the next one. A failed
  // lookup means no bound of that kind, as an account without one.
  int64_t ftp_mb = 0;
  int64_t user_mb = 0;
  if (auto account = store::GetFTPUserByUsername(server_.store(), user_)) {
    ftp_mb = account->max_disk_mb;
  }
  if (auto user = store::GetUserByID(server_.store(), account_id_)) user_mb = user->max_disk_mb;
  return BoundOf(ftp_mb, user_mb);
}

void Session::Stor(std::string_view arg) {
  if (!OpenDataOrReply()) return;
  const Mapped m = Map(arg);
  // Everything below happens in the parent directory as opened beneath the root, by name.
  if (dir_.Rel(m.path) == ".") {
    // The root itself (what a path that leaves it maps to): never a file.
    CloseAndReply(550, "Cannot create file");
    return;
  }
  auto parent = dir_.OpenParent(m.path);
  if (!parent) {
    CloseAndReply(553, "Directory not found");
    return;
  }
  const int pdir = parent->first.get();
  const std::string& name = parent->second;
  // The disk bound: the root is measured now, and every block is charged before it is written.
  const DiskBound bound = DiskBoundOfAccount();
  std::optional<UploadCharge> charge;
  if (bound.bytes > 0) {
    charge.emplace(server_.uploads().For(account_id_), bound.bytes);
    // An error ends the walk early; the sum so far still counts.
    base::DirSize measured;
    (void)base::MeasureDir(root_, {.fail_on_unreadable_entry = true, .follow_root_link = true},
                           &measured);
    const int64_t used = static_cast<int64_t>(std::min<uint64_t>(measured.bytes, INT64_MAX));
    if (used >= bound.bytes) {
      CloseAndReply(452, bound.text);
      return;
    }
    // The file that the upload replaces (or, resumed, the part of it past the offset) goes
    // when the upload is whole, so its bytes are not counted twice.
    int64_t replaced = 0;
    struct stat old {};
    if (::fstatat(pdir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      replaced =
          std::max<int64_t>(0, static_cast<int64_t>(old.st_size) - std::max<int64_t>(rest_, 0));
    }
    charge->SetUsed(used - std::min(used, replaced));
  }
  const int64_t offset = rest_;
  rest_ = 0;
  // A new upload takes its name only once it is whole on disk (UploadFile), so an upload that
  // breaks off (the data connection lost, a write failing, the server closing) or a node that
  // dies midway leaves the file that was there untouched and no truncated file under the name;
  // its temporary goes at once (or with the start-up sweep). A resumed one continues the file.
  auto opened = UploadFile::Open(pdir, name, dir_.Shown(m.path), offset);
  if (!opened) {
    if (opened.error().Is(base::ErrorCode::kInvalidArgument)) {
      CloseAndReply(554, "Restart offset beyond end of file");
    } else {
      CloseAndReply(550, "Cannot create file");
    }
    return;
  }
  UploadFile& file = *opened;
  Reply(150, "Opening data connection");
  net::Conn* dc = ProtectData();
  if (dc == nullptr) return;
  const int64_t cap = server_.options().max_upload_bytes;
  int64_t written = 0;
  bool failed = false;
  bool too_large = false;
  bool over_bound = false;
  base::Status write_error = base::Ok();
  std::vector<char> buf(kBlock);
  for (;;) {
    if (server_.closing()) {
      failed = true;
      break;
    }
    // A block is gathered from several TLS records before it goes to the file.
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), cap - written));
    size_t got = 0;
    bool eof = false;
    while (got < want && !eof) {
      Deadline(*dc);
      auto n = dc->Read(buf.data() + got, want - got);
      if (!n) {
        base::Logf("[ftp] upload from {} broke off: {}", client_ip_, n.error().message());
        failed = true;
        break;
      }
      eof = *n == 0;
      got += *n;
    }
    if (got > 0 && charge && !charge->Take(static_cast<int64_t>(got))) {
      over_bound = true;
      break;
    }
    if (got > 0) {
      write_error = file.Write(std::string_view(buf.data(), got));
      if (!write_error) failed = true;
    }
    if (failed || got == 0) break;
    written += static_cast<int64_t>(got);
    if (written >= cap) {
      too_large = true;
      break;
    }
    if (eof) break;
  }
  if (too_large || over_bound) {
    // An upload stopped at the cap or at the disk bound leaves nothing half-written behind: a
    // new file's temporary goes, a resumed one is cut back to where it resumed.
    file.Abandon();
    if (charge) charge->GiveBack();
    dc->Abort();
    if (too_large) {
      CloseAndReply(452, "File exceeds maximum upload size");
    } else {
      CloseAndReply(552, bound.text + ": file not stored");
    }
    return;
  }
  // The bytes reach the disk before the name does, and the name before the reply.
  if (!failed) {
    write_error = file.Finish();
    if (!write_error) {
      base::Logf("[ftp] store {}: {}", dir_.Shown(m.path), write_error.error().message());
      failed = true;
    }
  }
  // A failed new upload's temporary is gone before the reply; a resumed one keeps what arrived,
  // from where the client may resume again.
  if (failed && offset == 0) {
    file.Abandon();
    if (charge) charge->GiveBack();
  }
  if (!failed) {
    CloseAndReply(226, "Transfer complete");
  } else if (!write_error && write_error.error().Is(base::ErrorCode::kResourceExhausted)) {
    // A full disk is no passing fault the client should retry at once: it is told so.
    CloseAndReply(552, "Disk full: file not stored");
  } else {
    CloseAndReply(451, "File write error");
  }
}

}  // namespace vt::ftp
