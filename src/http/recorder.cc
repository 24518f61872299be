/*
 * Collects a reply in memory, committing the status and a copy of the headers at the first final
 * status, write or flush.
 */
#include "http/recorder.h"

namespace vt::http {

void ResponseRecorder::WriteHeader(int status) {
  // An informational status is dropped without committing, so the final status can still follow
  // it.
  if (status_ != 0 || (status >= 100 && status < 200)) return;
  status_ = status;
  sent_headers_ = headers_;
}

base::Status ResponseRecorder::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  if (status_ == 204 || status_ == 304) {
    return base::FailedPrecondition(
        "http: request method or response status code does not allow body");
  }
  body_.append(bytes);
  return base::Ok();
}

base::Status ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return base::Ok();
}

}  // namespace vt::http
