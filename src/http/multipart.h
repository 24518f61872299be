// Parsing of multipart/form-data request bodies (browser form uploads): the boundary from the
// Content-Type, then each part's headers, form field name, optional file name and content, from
// a body held whole (ParseMultipart: parts refer into the body, which must outlive them) or as
// it arrives (MultipartReader).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/headers.h"

namespace vt::http {

struct FormPart {
  Headers headers;
  std::string name;      // the Content-Disposition "name" parameter
  std::string filename;  // its "filename" parameter; empty for a plain field
  bool is_file = false;  // a "filename" parameter was present
  std::string_view data;
};

// The boundary of a "multipart/form-data" Content-Type, or InvalidArgument.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

// The most parts one body may hold.
inline constexpr size_t kMaxFormParts = 1000;

// The parts of `body`, in order. Fails (InvalidArgument) on a missing first boundary, a part
// without its header end, a header line without ":", a body that ends before the closing
// boundary, or more than `max_parts` parts.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                   size_t max_parts = kMaxFormParts);

// Parses a multipart/form-data body as it arrives, holding only a part's header block and the
// few bytes that might begin a boundary: Feed hands over the body's next bytes, Finish tells
// that it has ended. It accepts exactly what ParseMultipart accepts and fails with the same
// messages (and "part header too large" for a header block over kMaxPartHeaderBytes).
// Each part is reported as its head (a FormPart without data), its content in pieces, and its
// end; a callback that fails stops the parse with its error. Used by one thread.
inline constexpr size_t kMaxPartHeaderBytes = 64 << 10;

class MultipartReader {
 public:
  struct Callbacks {
    std::function<base::Status(const FormPart& head)> part;
    std::function<base::Status(std::string_view data)> data;
    std::function<base::Status()> part_end;
  };

  MultipartReader(std::string_view boundary, Callbacks callbacks, size_t max_parts = kMaxFormParts);

  base::Status Feed(std::string_view bytes);
  base::Status Finish();
  // The closing boundary was seen; what follows it is ignored.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHead, kData, kDone };
  // Parses what buf_ holds; leaves in it what needs more input.
  base::Status Step();

  const std::string dash_;       // "--" boundary
  const std::string delimiter_;  // "\r\n--" boundary
  const Callbacks cb_;
  const size_t max_parts_;
  State state_ = State::kPreamble;
  bool at_start_ = true;  // nothing of the body consumed yet
  size_t parts_ = 0;
  std::string buf_;
  base::Status failed_;
};

// The value of parameter `key` (case-insensitive) of a header value such as
// `form-data; name="files"; filename="a.txt"`; quoted values lose their quotes and escapes.
// `found` tells whether the parameter was present.
std::string HeaderParam(std::string_view value, std::string_view key, bool* found = nullptr);

}  // namespace vt::http
