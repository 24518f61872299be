// Value: one SQL parameter (NULL, integer, real, text or blob) as the store binds it. Booleans
// become the integers 1 and 0, times become the stored time text, an empty optional becomes
// NULL. Values are plain data, copied freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/time.h"

namespace vt::store {

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };

  Value() = default;                         // NULL
  Value(std::nullptr_t) {}                   // NOLINT
  Value(std::nullopt_t) {}                   // NOLINT
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T v) : v_(static_cast<double>(v)) {}         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Blob b) : v_(std::move(b)) {}                // NOLINT
  Value(base::Time t);                               // NOLINT: the stored time text
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double real_value() const { return std::get<double>(v_); }
  const std::string& text_value() const { return std::get<std::string>(v_); }
  const std::string& blob_value() const { return std::get<Blob>(v_).bytes; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

// A partial update's change table: column name to new value, as decoded from a JSON object.
using ChangeTable = std::map<std::string, Value, std::less<>>;

}  // namespace vt::store
