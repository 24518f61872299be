// ResponseRecorder is a ResponseWriter that keeps the reply in memory, for handler tests and
// for wrappers that need to look at a reply before it is sent. Header changes after WriteHeader
// are ignored, as on a real connection. Not synchronized.
#pragma once

#include <string>

#include "http/request.h"

namespace vt::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view bytes) override;
  base::Status Flush() override;
  bool ClientGone() const override { return false; }
  int status() const override { return status_; }
  size_t bytes_written() const override { return body_.size(); }

  // The status the client would see (200 when the handler wrote nothing).
  int code() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was set (or now, before that).
  const Headers& result_headers() const { return status_ == 0 ? headers_ : sent_headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace vt::http
