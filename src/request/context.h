// Request context values: texts that travel with one request (request id, user id, user name),
// plus values that the server stores under keys of its own (the session record). A context is
// never changed in place: each With* call returns a new derived context, so a handler that
// keeps a copy sees exactly what it was given. Copying is cheap (shared, immutable storage).
#pragma once

#include <any>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace vt::request {

class RequestContext {
 public:
  RequestContext() = default;

  // The three text values; the empty text when unset.
  std::string GetRequestID() const { return Text(kRequestID); }
  std::string GetUserID() const { return Text(kUserID); }
  std::string GetUsername() const { return Text(kUsername); }
  RequestContext SetRequestID(std::string v) const { return WithText(kRequestID, std::move(v)); }
  RequestContext SetUserID(std::string v) const { return WithText(kUserID, std::move(v)); }
  RequestContext SetUsername(std::string v) const { return WithText(kUsername, std::move(v)); }
  // SetUserID and SetUsername in one derived context.
  RequestContext SetUser(std::string user_id, std::string username) const {
    RequestContext next = *this;
    Data& d = next.Mutable();
    d.text[kUserID] = std::move(user_id);
    d.text[kUsername] = std::move(username);
    return next;
  }

  // A value under a key type of the caller's own (a tag struct), so no other component's key
  // can collide with it. Returns null when absent or of another type.
  template <typename Key, typename T>
  RequestContext WithValue(std::shared_ptr<const T> value) const {
    RequestContext next = *this;
    next.Mutable().typed[std::type_index(typeid(Key))] = std::any(std::move(value));
    return next;
  }
  template <typename Key, typename T>
  std::shared_ptr<const T> Value() const {
    if (!data_) return nullptr;
    auto it = data_->typed.find(std::type_index(typeid(Key)));
    if (it == data_->typed.end()) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<const T>>(&it->second);
    return p ? *p : nullptr;
  }

 private:
  enum TextKey { kRequestID, kUserID, kUsername };
  struct Data {
    std::array<std::string, 3> text;  // by TextKey; empty when unset
    std::map<std::type_index, std::any> typed;
  };

  std::string Text(TextKey k) const { return data_ ? data_->text[k] : std::string(); }
  RequestContext WithText(TextKey k, std::string v) const {
    RequestContext next = *this;
    next.Mutable().text[k] = std::move(v);
    return next;
  }
  // Copy-on-write: a derived context never shares mutable state with its parent.
  Data& Mutable() {
    data_ = data_ ? std::make_shared<Data>(*data_) : std::make_shared<Data>();
    return *data_;
  }

  std::shared_ptr<Data> data_;
};

}  // namespace vt::request
