// Members of mailadmin::Handlers declared in mailadmin/handlers.h: webmail.
// The webmail endpoints under /api/v1/webmail: the caller's mailboxes read straight from the
// Maildir, and messages sent from them delivered locally or queued.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "crypto/id.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "mailadmin/common.h"
#include "mailadmin/handlers.h"
#include "mailadmin/message.h"
#include "maildir/maildir.h"
#include "module/caller.h"
#include "smtp/submission.h"

namespace vt::mailadmin {
namespace {

// The caller's mailboxes (newest first) and the one that reading works on: the one the request
// names in `mailbox` (by address), else the newest.
struct Binding {
  // Not empty in any Binding that Bind returns, so the default index 0 is valid there.
  std::vector<store::EmailAccount> mailboxes;
  size_t chosen = 0;
  // The reference points into the vector, so it holds only while this Binding lives and its
  // mailboxes are left unchanged.
  const store::EmailAccount& bound() const { return mailboxes[chosen]; }
};

// Matches the user here, row by row, and keeps the caller's accounts in the order the store lists
// them. Rows without a domain name are passed over, since they give no full address and no Maildir
// path. The error code matters to the caller: RefuseBinding picks its reply by it.
base::Result<Binding> Bind(store::Querier& db, const http::Request& r) {
  const std::string uid = module::SessionUserID(r);
  if (uid.empty()) return base::Unauthenticated("no session");
  VT_ASSIGN_OR_RETURN(std::vector<store::EmailAccount> all,
                      store::ListEmailAccountsPaged(db, "", 0, 0));
  Binding b;
  for (auto& a : all) {
    if (!a.domain_name.empty() && a.user_id == uid) b.mailboxes.push_back(std::move(a));
  }
  if (b.mailboxes.empty()) return base::NotFound("no email account is bound to this user");
  const std::string wanted = r.Query("mailbox");
  if (wanted.empty()) return b;
  for (size_t i = 0; i < b.mailboxes.size(); ++i) {
    if (base::EqualFoldAscii(AddressOf(b.mailboxes[i]), wanted)) {
      b.chosen = i;
      return b;
    }
  }
  // Another user's mailbox and one that does not exist are answered alike.
  return base::PermissionDenied("you can only read your own mailboxes");
}

std::string Folder(const http::Request& r) {
  std::string f = r.Query("folder");
  return f.empty() ? std::string(maildir::kInbox) : f;
}

// A mailbox named that is not the caller's is refused as such; no mailbox at all as before.
void RefuseBinding(http::ResponseWriter& w, const base::Error& err) {
  if (err.code() == base::ErrorCode::kPermissionDenied) {
    return http::SendError(w, 403, "MAILBOX_FORBIDDEN", err.message());
  }
  http::SendErrorAs(w, 403, "NO_EMAIL_ACCOUNT", err);
}

// The binding, or the reply that refuses the request.
std::optional<Binding> BindOrRefuse(store::Querier& db, http::ResponseWriter& w,
                                    const http::Request& r) {
  // Tested ahead of Bind, whose Unauthenticated error RefuseBinding would answer with 403 instead
  // of this 401.
  if (module::SessionUserID(r).empty()) {
    http::SendError(w, 401, "UNAUTHORIZED", "no session");
    return std::nullopt;
  }
  auto b = Bind(db, r);
  if (!b) {
    RefuseBinding(w, b.error());
    return std::nullopt;
  }
  return std::move(*b);
}

// One stored message of the bound mailbox, as the message routes name it.
struct MessageRef {
  // Held by value, because box() hands out a reference into it that must last as long as the
  // MessageRef.
  Binding binding;
  std::string folder;
  std::string id;
  const store::EmailAccount& box() const { return binding.bound(); }
};

// Settles the mailbox, then the id, so a caller without a session or mailbox gets 401 or 403
// before the id is judged. A null result means that the reply has been sent: the handler must
// return without writing another.
std::optional<MessageRef> MessageOrRefuse(store::Querier& db, http::ResponseWriter& w,
                                          const http::Request& r) {
  auto b = BindOrRefuse(db, w, r);
  if (!b) return std::nullopt;
  MessageRef ref{std::move(*b), Folder(r), r.PathValue("id")};
  // The id comes from the request path and is checked here, before either message route passes it
  // to the Maildir.
  if (auto st = ValidateMessageID(ref.id); !st) {
    BadRequest(w, st.error().message());
    return std::nullopt;
  }
  return ref;
}

}  // namespace

void Handlers::WebmailFolders(http::ResponseWriter& w, http::Request& r) {
  auto b = Bind(store_, r);
  if (!b) return RefuseBinding(w, b.error());
  const auto& box = b->bound();
  auto folders = mail_->maildir().ListFolders(box.domain_name, box.local_part);
  base::Json list = base::Json::array();
  // A listing that fails or comes back empty is answered with four standard names, so the client
  // has folders to show in either case.
  if (folders && !folders->empty()) {
    for (const auto& f : *folders) list.push_back(f);
  } else {
    list = base::Json::array({"INBOX", "Sent", "Drafts", "Trash"});
  }
  http::SendJSON(w, 200, list);
}

void Handlers::WebmailMessages(http::ResponseWriter& w, http::Request& r) {
  auto b = BindOrRefuse(store_, w, r);
  if (!b) return;
  const auto& box = b->bound();
  const std::string folder = Folder(r);
  const maildir::Maildir& md = mail_->maildir();
  // Comes before the listing, and a failure ends the request: nothing is listed from a mailbox
  // that could not be set up.
  if (auto st = md.Init(box.domain_name, box.local_part); !st) {
    return http::SendStepFailure(w, "init maildir", st.error());
  }
  auto names = md.ListMessages(box.domain_name, box.local_part, folder);
  if (!names) return http::SendErrorAs(w, 500, "INTERNAL_ERROR", names.error());
  base::Json list = base::Json::array();
  // Walked from the back: names a, b, c are answered as c, b, a.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    // Reads at most kSummaryPrefixBytes of each message, which keeps the cost of a long folder
    // down. A message whose prefix cannot be read counts as empty text and stays in the list with
    // its id, so one unreadable file does not fail the whole listing.
    const std::string prefix =
        md.GetMessagePrefix(box.domain_name, box.local_part, folder, *it, kSummaryPrefixBytes)
            .value_or("");
    auto headers = ParseHeaders(prefix);
    list.push_back(base::Json{{"id", *it},
                              {"from", headers["From"]},
                              {"subject", headers["Subject"]},
                              {"date", headers["Date"]},
                              {"snippet", Snippet(prefix)}});
  }
  // Taken before the list is moved into the reply, after which its size could not be relied on.
  const size_t total = list.size();
  http::SendJSON(w, 200,
                 base::Json{{"folder", folder}, {"messages", std::move(list)}, {"total", total}});
}

void Handlers::WebmailMessageGet(http::ResponseWriter& w, http::Request& r) {
  auto m = MessageOrRefuse(store_, w, r);
  if (!m) return;
  const std::string& folder = m->folder;
  const std::string& id = m->id;
  auto raw = mail_->maildir().GetMessage(m->box().domain_name, m->box().local_part, folder, id);
  // Any read error is answered as 404, whereas the delete route tells the causes apart.
  if (!raw) return http::SendError(w, 404, "NOT_FOUND", "message not found");
  base::Json headers = base::Json::object();
  for (auto& [name, value] : ParseHeaders(*raw)) headers[name] = value;
  // Cut from the same raw text that is sent whole beside it, so the client can show the body or
  // work from the full message.
  const std::string body(StripHeaders(*raw));
  http::SendJSON(w, 200,
                 base::Json{{"id", id},
                            {"folder", folder},
                            {"raw", *raw},
                            {"headers", std::move(headers)},
                            {"body", body}});
}

void Handlers::WebmailMessageDelete(http::ResponseWriter& w, http::Request& r) {
  auto m = MessageOrRefuse(store_, w, r);
  if (!m) return;
  const std::string& folder = m->folder;
  const std::string& id = m->id;
  const store::EmailAccount& box = m->box();
  // The error code chooses the reply: a message already gone gives 404, a refused argument 400,
  // and anything else 500. Each case returns, so the audit record below is written only for a
  // deletion that succeeded.
  if (auto st = mail_->maildir().DeleteMessage(box.domain_name, box.local_part, folder, id); !st) {
    switch (st.error().code()) {
      case base::ErrorCode::kNotFound:
        return http::SendError(w, 404, "NOT_FOUND", "message not found");
      case base::ErrorCode::kInvalidArgument:
        return BadRequest(w, st.error().message());
      default:
        return http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
    }
  }
  audit_.Record(r, "email_delete", "email:" + AddressOf(box), "ok",
                fmt::format("message {} deleted from {}", id, folder));
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

// Sends to one recipient. The request is checked, a sender is picked from the caller's mailboxes
// and the rate limit is asked; only then is the message composed. A recipient found among the
// node's accounts gets it in the Maildir at once, any other goes through the queue.
void Handlers::WebmailSend(http::ResponseWriter& w, http::Request& r) {
  const std::string uid = module::SessionUserID(r);
  if (uid.empty()) return http::SendError(w, 401, "UNAUTHORIZED", "no session");
  std::optional<base::Json> body = ObjectBody(r);
  OutgoingMessage m;
  std::string from;
  // The order matters: a body that is not an object stops the chain before it is dereferenced.
  if (!body || !ReadTextMember(*body, "to", &m.to) ||
      !ReadTextMember(*body, "subject", &m.subject) || !ReadTextMember(*body, "body", &m.body) ||
      !ReadBoolMember(*body, "html", &m.html) || !ReadTextMember(*body, "from", &from)) {
    return BadRequest(w, "invalid JSON");
  }
  if (m.to.empty()) return BadRequest(w, "to is required");
  // Cleaned before it is validated, so the address that passes the check is the very one used for
  // the header, the local lookup and the queue.
  m.to = SanitizeHeader(m.to);
  m.subject = SanitizeHeader(m.subject);
  if (!IsValidEmailAddress(m.to)) return BadRequest(w, "invalid recipient email address");

  // The sender is always one of the caller's own mailboxes, written as stored.
  // A store error leaves no mailboxes: the send is then refused as from nobody.
  std::vector<store::EmailAccount> accounts =
      store::ListEmailAccountsPaged(store_, "", 0, 0).value_or(std::vector<store::EmailAccount>{});
  // Points into accounts, as the local recipient does further down, so that vector must not change
  // until the handler returns.
  const store::EmailAccount* sender = nullptr;
  for (const auto& a : accounts) {
    if (a.user_id != uid || a.domain_name.empty()) continue;
    if (from.empty() || base::EqualFoldAscii(AddressOf(a), from)) {
      sender = &a;
      break;
    }
  }
  if (sender == nullptr) {
    if (!from.empty()) {
      return http::SendError(w, 403, "SENDER_FORBIDDEN",
                             "you can only send from your own email accounts");
    }
    return http::SendError(w, 403, "NO_EMAIL_ACCOUNT",
                           "you must have an email account to send messages");
  }
  m.from = SanitizeHeader(AddressOf(*sender));
  // Webmail sends count against the same windows as SMTP submission.
  if (auto refused = mail_->submission().AdmitSender(base::AsciiLower(m.from))) {
    return http::SendError(w, 429, "RATE_LIMITED", refused->text);
  }
  auto message_id = crypto::GenerateID();
  if (!message_id) {
    return http::SendError(w, 500, "INTERNAL_ERROR",
                           "failed to generate secure message ID: " + message_id.error().message());
  }
  m.message_id = *message_id + "@" + std::string(config::kMeshDomainSuffix);
  m.date = clock_.Now();
  // Composed once, so the recipient's copy, the Sent copy and the queued message have the same
  // bytes.
  const std::string message = ComposeMessage(m);

  const size_t at = m.to.find('@');
  const std::string_view rcpt_local = std::string_view(m.to).substr(0, at);
  const std::string_view rcpt_domain = std::string_view(m.to).substr(at + 1);
  const store::EmailAccount* local = nullptr;
  // Looks through the accounts of all users, not just the caller's.
  for (const auto& a : accounts) {
    if (!a.domain_name.empty() && base::EqualFoldAscii(a.domain_name, rcpt_domain) &&
        base::EqualFoldAscii(a.local_part, rcpt_local)) {
      local = &a;
      break;
    }
  }
  if (local != nullptr) {
    // Refused outright; an inactive local mailbox does not fall through to the queue.
    if (!store::IsActive(*local)) {
      return BadRequest(w, "recipient mailbox is not active");
    }
    // Uses the stored domain and local part rather than the typed ones, so a recipient written in
    // another case reaches the same mailbox. The quota passed is the recipient's.
    auto delivered =
        mail_->maildir().Deliver(local->domain_name, local->local_part, message, local->quota_mb);
    if (!delivered) {
      return http::SendStepFailure(w, "delivery failed", delivered.error());
    }
    // The message itself was delivered; a missing Sent copy is logged, not hidden.
    if (auto sent = mail_->maildir().DeliverToFolder(sender->domain_name, sender->local_part,
                                                     "Sent", message);
        !sent) {
      base::Logf("[webmail] Sent copy for {} not stored: {}", m.from, sent.error().message());
    }
    audit_.Record(r, "email_send", "email:outbound", "ok",
                  "email delivered from " + m.from + " to " + m.to);
    return http::SendJSON(w, 200, base::Json{{"status", "delivered"}});
  }
  if (auto st = mail_->queue().Enqueue(message, m.from, {m.to}, sender->id, sender->domain_id);
      !st) {
    // The sender's or the node's bound of queued mail (429), or a message larger than the
    // sender's bound (409), is the request's own; anything else the node's.
    if (st.error().Is(base::ErrorReason::kBusy) || base::IsBodyTooLarge(st.error())) {
      return http::SendErrorFor(w, st.error(), "queue external delivery");
    }
    return http::SendStepFailure(w, "queue external delivery", st.error());
  }
  // Here "ok" records that the queue accepted the message, not that it arrived; the reply says
  // queued where the local path says delivered.
  audit_.Record(r, "email_send", "email:outbound", "ok",
                "queued: external delivery queued for " + m.to);
  http::SendJSON(w, 200, base::Json{{"status", "queued"}});
}

}  // namespace vt::mailadmin
