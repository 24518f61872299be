// ParseJSON, declared in base/json.h.
// ParseJSON: nlohmann's parser driven through its event interface into an ordered document.
// The library's own builder looks each member name up in the ordered object one by one, so an
// object of n members costs n^2; here each open object carries a hash index of its names.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace vt::base {
namespace {

class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Json* root) : root_(root) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t&) override { return Fail("invalid JSON: binary value"); }

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    Frame& f = open_.back();
    if (++f.members > kMaxJSONObjectMembers) {
      return Fail(
          fmt::format("invalid JSON: an object holds more than {} members", kMaxJSONObjectMembers));
    }
    auto& members = static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
    auto [it, fresh] = f.index.try_emplace(name, members.size());
    if (fresh) {
      members.emplace_back(std::move(name), nullptr);
    } else {
      members[it->second].second = nullptr;  // The last value of a repeated name wins.
    }
    slot_ = &members[it->second].second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The parser's own text quotes the bytes it last read; only the offset is kept.
    if (error_.empty()) error_ = fmt::format("invalid JSON: syntax error at byte {}", position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    size_t members = 0;
    std::unordered_map<std::string, size_t> index;  // Member name -> position (objects only).
  };

  // The place of the next value: the root, the current member, or a new array element.
  Json* Slot() {
    if (open_.empty()) return root_;
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.emplace_back(nullptr);
      return &elements.back();
    }
    return slot_;
  }

  template <typename T>
  bool Put(T&& v) {
    *Slot() = std::forward<T>(v);
    return true;
  }

  bool Open(Json container) {
    if (open_.size() >= kMaxJSONDepth) {
      return Fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJSONDepth));
    }
    Json* at = Slot();
    *at = std::move(container);
    open_.push_back(Frame{at});
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Json* root_;
  // Pointers stay valid: a container only grows while it is the innermost open one, and the
  // values it holds are not touched while it grows.
  std::vector<Frame> open_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  Json root;
  Builder builder(&root);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      return InvalidArgument(builder.error().empty() ? std::string("invalid JSON")
                                                     : builder.error());
    }
  } catch (const Json::exception&) {
    // Only the parser's own errors are a refused document; anything else thrown here is a fault
    // of ours and goes on up.
    return InvalidArgument("invalid JSON: document could not be read");
  }
  return root;
}

}  // namespace vt::base
