// ConnWriter is the server's ResponseWriter over one connection (internal to the server). It
// gathers the header block and small bodies so that a small reply leaves in one write, writes
// large bodies straight through, and switches to chunked framing once the handler flushes
// without a Content-Length. The first write that fails is kept: later writes fail at once with
// its error without touching the connection, and Finish, the one check at the end of the reply,
// reports it. A reply written to and destroyed unfinished breaks an invariant. Where allowed
// (set_deferrable), the part of a reply of static bytes that the socket does not take at once is
// kept, unsent, past the handler's return, for the session to send as the peer reads it, so a
// slow reader holds no thread. Used by the worker serving the request; ClientGone from any
// thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"
#include "http/stream_slots.h"
#include "net/conn.h"

namespace vt::http::internal {

class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(net::Conn& conn) : conn_(conn) {}
  ~ConnWriter() override;
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // An event stream (a 200 reply of type text/event-stream) takes a slot of `streams` for the
  // request's user (or its address) while it lasts; with none free the reply becomes 429 and
  // the handler's writes fail. Null: streams are not bounded. `req` outlives the reply.
  void set_streams(StreamSlots* streams, const Request* req) {
    streams_ = streams;
    req_ = req;
  }

  // Prepares for the next request's reply. `close` asks for "Connection: close".
  void Reset(bool http11, bool head, bool close);

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view bytes) override;
  base::Status WriteStatic(std::string_view bytes) override;
  base::Status Flush() override;
  bool ClientGone() const override;
  int status() const override { return status_; }
  size_t bytes_written() const override { return written_; }

  // While *unread is true when the header block is fixed, the reply says "Connection: close"
  // (a request body still on the connection). Null: no such body.
  void set_unread_body(const bool* unread) { unread_body_ = unread; }

  // Whether the reply's static bytes that the socket does not take at once may be kept for
  // SendPending (a request without a body: nothing of it is left to read meanwhile).
  void set_deferrable(bool deferrable) { deferrable_ = deferrable; }

  // Completes the reply after the handler returned, and is its one check: Ok when all of it was
  // sent or is kept for SendPending, else the first write error (the peer then never got the
  // whole reply).
  base::Status Finish();
  // The bytes of the reply kept for the peer to read, and sending what the socket takes of them
  // now: true once none are left.
  size_t pending() const { return pending_owned_.size() + pending_static_.size(); }
  base::Result<bool> SendPending();
  // After Finish: whether the connection may carry another request.
  bool keep_alive() const { return !failed_.load() && !close_; }

 private:
  void Commit(bool final);
  // Sends the pending header block and body bytes plus `extra`; `last` ends a chunked body.
  base::Status Send(std::string_view extra, bool last = false);
  // Sends what the socket takes now of the pending header block and body bytes and of the
  // static `extra`, and keeps the rest as pending.
  base::Status SendOrKeep(std::string_view extra);
  base::Status WriteBody(std::string_view bytes, bool kept);
  base::Status Fail(base::Status st);
  bool BodyAllowed() const;
  // Takes a stream slot for an event stream; false when none is free.
  bool TakeStream();
  void ReleaseStream();

  net::Conn& conn_;
  Headers headers_;
  int status_ = 0;
  bool http11_ = true;
  bool head_ = false;
  bool close_ = false;
  const bool* unread_body_ = nullptr;
  bool committed_ = false;  // the header block is complete (framing decided)
  bool chunked_ = false;
  bool has_content_type_ = false;
  bool has_date_ = false;
  long long declared_length_ = -1;
  size_t written_ = 0;    // body bytes the handler wrote
  std::string head_buf_;  // status line and header block not yet sent
  std::string body_buf_;  // body bytes not yet sent
  bool deferrable_ = false;
  std::string pending_owned_;        // kept for SendPending: bytes of the writer's own,
  std::string_view pending_static_;  // then static bytes
  StreamSlots* streams_ = nullptr;
  const Request* req_ = nullptr;
  std::string stream_owner_;  // while the reply holds a slot of streams_
  bool holds_stream_ = false;
  bool stream_refused_ = false;
  std::atomic<bool> failed_{false};
  base::Status error_;
  bool unchecked_ = false;  // the handler wrote since Reset, and Finish has not checked it
};

}  // namespace vt::http::internal
