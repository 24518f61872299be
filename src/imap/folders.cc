// Members of imap::Session declared in imap/session_internal.h: the folder commands.
// Folder commands: LIST, SELECT, EXAMINE, STATUS, APPEND and CLOSE.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "imap/session_internal.h"
#include "maildir/incoming.h"

namespace vt::imap::internal {
namespace {

std::string_view Attribute(std::string_view folder) {
  if (folder == "Sent") return "\\Sent";
  if (folder == "INBOX") return "\\Noinferiors";
  if (folder == "Trash") return "\\Trash";
  if (folder == "Drafts") return "\\Drafts";
  return "";
}

// The message files in the mailbox's new/ directory, whatever folder is asked for: counted from
// the folder's own listing for the inbox, else from the inbox's cached listing of new/ while it
// holds (`inbox_cache`, when given), else counted in the directory.
size_t RecentCount(const maildir::Maildir& md, const Mailbox& box, std::string_view folder,
                   const std::vector<maildir::MessageFile>& listed,
                   const maildir::MessageCache* inbox_cache) {
  if (folder == maildir::kInbox) {
    return static_cast<size_t>(
        std::count_if(listed.begin(), listed.end(), [](const auto& f) { return !f.in_cur; }));
  }
  auto recent = md.CountMessages(box.domain, box.local, "new", inbox_cache);
  return recent ? *recent : 0;
}

}  // namespace

void Session::List(const std::string& tag) {
  auto folders = backend_.maildir().ListFolders(box_.domain, box_.local);
  if (!folders) {
    Reply(tag, "NO List failed");
    return;
  }
  for (const std::string& f : *folders) {
    out_.Write(fmt::format("* LIST ({}) \"/\" \"{}\"\r\n", Attribute(f), f));
  }
  Reply(tag, "OK LIST completed");
}

bool Session::ClientFolderOK(const std::string& tag, std::string_view mailbox) {
  if (maildir::ValidateClientFolder(mailbox).has_value()) return true;
  Reply(tag, "NO Invalid mailbox name");
  return false;
}

void Session::Select(const std::string& tag, const std::string& args, bool read_only) {
  const std::string mailbox = CanonicalMailbox(ParseQuoted(args));
  if (!ClientFolderOK(tag, mailbox)) return;
  const maildir::Maildir& md = backend_.maildir();
  // Opened before the previous selection's list is let go: a SELECT of the same folder keeps
  // the open list (and its cache) instead of saving, dropping and reading it again.
  auto list = backend_.OpenUIDList(box_, mailbox);
  if (!list) {
    base::Logf("[imap] failed to load UID list for {}/{}/{}: {} (using in-memory fallback)",
               box_.domain, box_.local, mailbox, list.error().message());
  }
  // Shared with the folder's other sessions while its directories are unchanged.
  auto listed =
      md.ShareMessageFiles(box_.domain, box_.local, mailbox, list ? &(*list)->cache() : nullptr);
  if (!listed) {
    Reply(tag, "NO Mailbox not found");
    return;
  }
  flags_.clear();
  headers_.Clear();
  uid_list_.reset();
  if (!list) {
    std::vector<uint32_t> uids((*listed)->size());
    for (uint32_t& uid : uids) uid = next_uid_++;
    uids_.Share(std::make_shared<const std::vector<uint32_t>>(std::move(uids)));
  } else {
    uid_list_ = std::move(*list);
    std::shared_ptr<const maildir::UIDList::Numbering> numbering = uid_list_->Number(*listed);
    uids_.Share(std::shared_ptr<const std::vector<uint32_t>>(numbering, &numbering->uids));
    next_uid_ = uid_list_->NextUID();
    validity_ = numbering->validity;
    uid_list_->cache().Retain(**listed);
  }
  messages_.Share(std::move(*listed));
  selected_ = mailbox;
  read_only_ = read_only;

  out_.Write("* FLAGS (\\Seen)\r\n");
  out_.Write(fmt::format("* OK [UIDVALIDITY {}] UIDs valid\r\n", validity_));
  out_.Write(fmt::format("* OK [UIDNEXT {}] Predicted next UID\r\n", next_uid_));
  out_.Write(fmt::format("* {} EXISTS\r\n", messages_->size()));
  if (read_only) {
    Reply(tag, "OK [READ-ONLY] EXAMINE completed");
    return;
  }
  std::shared_ptr<maildir::MessageCache> inbox_cache;
  if (mailbox != maildir::kInbox) inbox_cache = backend_.FolderCache(box_, maildir::kInbox);
  out_.Write(fmt::format("* {} RECENT\r\n",
                         RecentCount(md, box_, mailbox, *messages_, inbox_cache.get())));
  Reply(tag, "OK [READ-WRITE] SELECT completed");
}

void Session::Status(const std::string& tag, const std::string& args) {
  const std::string trimmed(base::TrimSpace(args));
  const size_t blank = trimmed.find(' ');
  if (blank == std::string::npos) {
    Reply(tag, "BAD Invalid STATUS");
    return;
  }
  const std::string name = ParseQuoted(trimmed.substr(0, blank));
  const std::string mailbox = CanonicalMailbox(name);
  if (!ClientFolderOK(tag, mailbox)) return;
  const maildir::Maildir& md = backend_.maildir();
  auto listed = md.ListMessageFiles(box_.domain, box_.local, mailbox);
  if (!listed) {
    Reply(tag, "NO Mailbox not found");
    return;
  }
  // The same UID source as SELECT, so that both report one UIDNEXT and UIDVALIDITY.
  uint32_t uid_next = static_cast<uint32_t>(listed->size() + 1);
  uint32_t validity = validity_;
  if (auto list = backend_.OpenUIDList(box_, mailbox)) {
    for (const maildir::MessageFile& m : *listed) (*list)->GetUID(m.name);
    uid_next = (*list)->NextUID();
    validity = (*list)->Validity();
  }
  out_.Write(fmt::format("* STATUS \"{}\" (MESSAGES {} UNSEEN {} UIDNEXT {} UIDVALIDITY {})\r\n",
                         name, listed->size(), RecentCount(md, box_, mailbox, *listed, nullptr),
                         uid_next, validity));
  Reply(tag, "OK STATUS completed");
}

bool Session::Append(const std::string& tag, const std::string& args) {
  auto parsed = ParseAppendArgs(args);
  if (!parsed) {
    Reply(tag, "BAD Invalid APPEND: " + parsed.error().message());
    return true;
  }
  if (!ClientFolderOK(tag, parsed->mailbox)) return true;
  if (parsed->size > kMaxAppendBytes) {
    Reply(tag, "NO APPEND literal too large");
    return true;
  }
  const maildir::Maildir& md = backend_.maildir();
  if (const int64_t quota_mb = backend_.QuotaOf(box_); quota_mb > 0) {
    // Refused before the literal is asked for, when the mailbox would go over its quota.
    auto used = md.Quota(box_.domain, box_.local);
    if (used && *used + parsed->size > quota_mb * 1024 * 1024) {
      Reply(tag, "NO [OVERQUOTA] APPEND exceeds the mailbox quota");
      return true;
    }
  }
  const std::string info = InfoSuffix(FlagSet(parsed->flags.begin(), parsed->flags.end()));
  // The literal goes to the folder's tmp/ as it arrives, never whole into memory; its bytes
  // count against the quota as they come, so sessions appending at once stop at it together.
  const int64_t quota_mb = backend_.QuotaOf(box_);
  auto incoming = md.BeginMessage(box_.domain, box_.local, parsed->mailbox, info,
                                  quota_mb > 0 ? quota_mb * 1024 * 1024 : 0);
  if (!incoming) {
    base::Logf("[imap] append to {}/{}/{}: {}", box_.domain, box_.local, parsed->mailbox,
               incoming.error().message());
    Reply(tag, "NO APPEND failed");
    return true;
  }
  out_.Write("+ Ready for literal data\r\n");
  out_.Flush();
  AckPromptly();
  base::Status stored = base::Ok();
  std::string head;  // the leading bytes SEARCH looks at
  for (size_t left = static_cast<size_t>(parsed->size); left > 0;) {
    if (in_.buffered().empty() && !in_.Fill()) return false;  // the connection is gone
    const std::string_view piece = in_.buffered().substr(0, left);
    if (head.size() < kSearchHeaderBytes) {
      head.append(piece.substr(0, kSearchHeaderBytes - head.size()));
    }
    // Past a failed write the rest of the literal is read and dropped, so the next command
    // line is found where the client sends it.
    if (stored) stored = (*incoming)->Write(piece);
    in_.Consume(piece.size());
    left -= piece.size();
  }
  // Clients commonly send the literal and the CR LF after it in two writes; the second waits
  // in the client's Nagle buffer until the first is acknowledged, so acknowledge it now rather
  // than after the delayed-ACK timer.
  AckPromptly();
  // The rest of the line after the literal (normally just CR LF).
  auto rest = in_.ReadLine();
  if (!rest) {
    if (rest.error().code() == base::ErrorCode::kResourceExhausted) {
      out_.Write("* BYE Command line too long\r\n");
      out_.Flush();
    }
    return false;
  }
  auto name = stored ? (*incoming)->Commit() : base::Result<std::string>(stored.error());
  if (!name) {
    base::Logf("[imap] append to {}/{}/{}: {}", box_.domain, box_.local, parsed->mailbox,
               name.error().message());
    Reply(tag, name.error().code() == base::ErrorCode::kResourceExhausted
                   ? "NO [OVERQUOTA] APPEND exceeds the mailbox quota"
                   : "NO APPEND failed");
    return true;
  }
  if (selected() && base::EqualFoldAscii(selected_, parsed->mailbox)) {
    const bool in_cur = !info.empty() && base::EqualFoldAscii(parsed->mailbox, maildir::kInbox);
    messages_.Mutable().push_back({*name, parsed->size, in_cur});
    if (!flags_.empty()) flags_.emplace_back();
    // The node wrote these bytes: their header lines are known without reading them back.
    auto headers = SearchHeaderLines(head, parsed->size);
    if (uid_list_) uid_list_->cache().Store(*name, headers);
    if (!headers_->empty()) headers_.Mutable().push_back(std::move(headers));
    if (uid_list_) {
      uids_.Mutable().push_back(uid_list_->GetUID(*name));
      next_uid_ = uid_list_->NextUID();
    } else {
      uids_.Mutable().push_back(next_uid_++);
    }
  }
  Reply(tag, "OK APPEND completed");
  return true;
}

void Session::AckPromptly() {
  const int one = 1;
  // Only a speed-up: a socket that refuses it still works.
  (void)::setsockopt(conn_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Session::Close(const std::string& tag) {
  selected_.clear();
  read_only_ = false;
  messages_.Clear();
  uids_.Clear();
  flags_.clear();
  headers_.Clear();
  uid_list_.reset();
  Reply(tag, "OK CLOSE completed");
}

}  // namespace vt::imap::internal
