// The request head's parsers (internal to the server): Beast's parser writing into a Request,
// and a check of a request line on its own. One per request in progress, used by its worker.
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace vt::http::internal {

// Beast's request parser writing straight into our Request: the header fields into
// Request::headers, the decoded chunked body into Request::body (up to the cap).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t cap) : req_(req), sink_(&req.body), cap_(cap) {}

  int version() const { return version_; }
  bool too_large() const { return too_large_; }
  void set_cap(size_t cap) { cap_ = cap; }
  // Decoded body bytes go to `sink` from now on; `before` of them were delivered already.
  void set_sink(std::string* sink, size_t before) {
    sink_ = sink;
    before_ = before;
  }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (header_done_) return;  // trailer fields after a chunked body are dropped
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Append(body, ec);
  }
  // A chunk that cannot fit under the cap is refused from its size line, before its data.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    if (size > cap_ - std::min(cap_, before_ + sink_->size())) {
      too_large_ = true;
      ec = boost::beast::http::error::body_limit;
    }
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t Append(boost::beast::string_view body, boost::beast::error_code& ec) {
    const size_t room = cap_ - std::min(cap_, before_ + sink_->size());
    if (body.size() > room) {
      sink_->append(body.data(), room);
      too_large_ = true;
      ec = boost::beast::http::error::body_limit;
      return body.size();
    }
    sink_->append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
  std::string* sink_;  // where decoded body bytes go: req_.body, or a stream's buffer
  size_t before_ = 0;  // body bytes delivered before what sink_ holds
  size_t cap_;
  int version_ = 0;
  bool header_done_ = false;
  bool too_large_ = false;
};

// Checks a request line on its own, keeping nothing of it: a head still on its way is refused
// from a malformed first line without waiting for the rest.
class RequestLineCheck final : public boost::beast::http::basic_parser<true> {
 public:
  // Whether `line` (through its "\r\n") is a well-formed request line.
  static bool Valid(std::string_view line) {
    RequestLineCheck check;
    boost::beast::error_code ec;
    check.put(boost::asio::const_buffer(line.data(), line.size()), ec);
    return !ec || ec == boost::beast::http::error::need_more;
  }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view,
                     boost::beast::string_view, boost::beast::error_code&) override {}
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace vt::http::internal
