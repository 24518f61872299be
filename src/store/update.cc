// ChangesFromJSON and the partial-update helpers, declared in store/store.h.
// The column-table partial update shared by the record families, and the change table decoded
// from a JSON request object.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "store/store.h"

namespace vt::store {
namespace {

// Exact, case-sensitive match. An empty list matches nothing, so an empty `allowed` accepts no
// column.
bool Listed(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

// Doubles embedded quotes so that a name cannot end the identifier early: a"b becomes "a""b".
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A limit of 0 or less means no paging, and the offset is then ignored too. Call it last, once the
// parameters of earlier placeholders are in `params`, since the two values are bound by position.
void AppendPaging(std::string& sql, std::vector<Value>& params, int64_t offset, int64_t limit) {
  if (limit <= 0) return;
  sql += " LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
}

// Maps each member to a column value. A nested array or object fails the whole conversion, so no
// partial table is returned.
base::Result<ChangeTable> ChangesFromJSON(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return base::InvalidArgument("changes must be a JSON object");
  ChangeTable changes;
  for (const auto& [key, v] : object.items()) {
    Value value;
    if (v.is_null()) {
      value = Value();
    } else if (v.is_boolean()) {
      value = Value(v.get<bool>());
    } else if (v.is_number_unsigned()) {
      // Tested before the signed case because the library's is_number_integer is also true for
      // unsigned numbers.
      const auto u = v.get<uint64_t>();
      // 9223372036854775808, one past INT64_MAX, is stored as a double, losing precision at most,
      // where a cast to int64_t would turn it negative.
      value = u <= static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<int64_t>(u))
                                                    : Value(static_cast<double>(u));
    } else if (v.is_number_integer()) {
      value = Value(v.get<int64_t>());
    } else if (v.is_number_float()) {
      value = Value(v.get<double>());
    } else if (v.is_string()) {
      value = Value(v.get<std::string>());
    } else {
      return base::InvalidArgument(
          fmt::format("unsupported value for column {}", base::Quote(key)));
    }
    changes[key] = std::move(value);
  }
  return changes;
}

// Builds one UPDATE from the allowed changes. Clauses and parameters grow in step: columns, then
// the stamp, then the key. A result of 0 means nothing to set or no row matched.
base::Result<int64_t> Querier::UpdateColumns(const ColumnUpdate& spec, const Value& key,
                                             const ChangeTable& changes) {
  std::vector<std::string> clauses;
  std::vector<std::string> refused;
  std::vector<Value> params;
  for (const auto& [column, value] : changes) {
    if (!Listed(spec.allowed, column)) {
      // Collected rather than returned at once, so the error names all refused columns.
      if (spec.unknown == ColumnUpdate::Unknown::kRefuse) refused.push_back(column);
      continue;
    }
    clauses.push_back(QuoteIdentifier(column) + " = ?");
    // Only an empty text in a null_if_empty column becomes NULL; elsewhere it stays an empty text.
    const bool clear = value.kind() == Value::Kind::kText && value.text_value().empty() &&
                       Listed(spec.null_if_empty, column);
    params.push_back(clear ? Value() : value);
  }
  if (!refused.empty()) {
    return base::InvalidArgument(fmt::format("disallowed columns: {}", base::Join(refused, ", ")));
  }
  // Checked before the stamp is added, so a stamp alone never causes a write.
  if (clauses.empty()) {
    if (spec.nothing == ColumnUpdate::Nothing::kFail) {
      return base::InvalidArgument("no valid fields to update");
    }
    return int64_t{0};
  }
  if (!spec.stamp_column.empty()) {
    clauses.push_back(QuoteIdentifier(spec.stamp_column) + " = ?");
    params.emplace_back(clock().Now());
  }
  // Must come last, as WHERE holds the final placeholder.
  params.push_back(key);
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE {} = ?", QuoteIdentifier(spec.table),
                                      base::Join(clauses, ", "), QuoteIdentifier(spec.key_column));
  auto res = Exec(sql, params);
  if (!res) {
    if (spec.db_error_step.empty()) return std::move(res).error();
    return base::Wrap(res.error(), spec.db_error_step);
  }
  return res->rows_affected;
}

}  // namespace vt::store
