// Helpers the record families share: reading rows into their records with a scan function
// `base::Status scan(Row&, T*)`, and one-row changes that report a missing row. Stateless; they
// run on whatever Querier they are given.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace vt::store {

// Every row of the query; the first row that fails to scan ends the list with its error.
template <typename T, typename ScanFn>
base::Result<std::vector<T>> ListRows(Querier& db, std::string_view sql,
                                      const std::vector<Value>& params, ScanFn scan) {
  std::vector<T> out;
  VT_TRY(db.Query(sql, params, [&](Row& r) -> base::Status {
    T record;
    VT_TRY(scan(r, &record));
    out.push_back(std::move(record));
    return base::Ok();
  }));
  return out;
}

// The first row of the query, or none (and no error) when no row matched.
template <typename T, typename ScanFn>
base::Result<std::optional<T>> FindRow(Querier& db, std::string_view sql,
                                       const std::vector<Value>& params, ScanFn scan) {
  T record;
  auto st = db.QueryRow(sql, params, [&](Row& r) { return scan(r, &record); });
  if (!st) {
    if (IsNoRows(st.error())) return std::optional<T>();
    return std::move(st).error();
  }
  return std::optional<T>(std::move(record));
}

// The first row of the query. No row fails with kNoRows; database and scan errors are returned
// unchanged.
template <typename T, typename ScanFn>
base::Result<T> GetRow(Querier& db, std::string_view sql, const std::vector<Value>& params,
                       ScanFn scan) {
  T record;
  VT_TRY(db.QueryRow(sql, params, [&](Row& r) { return scan(r, &record); }));
  return record;
}

// The first column as text: the scan function of single-id lookups.
inline base::Status ScanFirstText(Row& r, std::string* out) {
  *out = r.Text(0);
  return r.status();
}

// The first columns as texts, in order, one per target.
inline base::Status ScanTexts(Row& r, std::initializer_list<std::string*> outs) {
  int col = 0;
  for (std::string* out : outs) *out = r.Text(col++);
  return r.status();
}

// Runs a statement that changes one row (a delete or an update by key); when it changed none,
// fails with `not_found` (code NotFound, reason NoRows). Database errors are returned unchanged.
inline base::Status ExecOne(Querier& db, std::string_view sql, const std::vector<Value>& params,
                            std::string_view not_found) {
  VT_ASSIGN_OR_RETURN(ExecResult res, db.Exec(sql, params));
  if (res.rows_affected == 0) {
    return base::WithReason(base::NotFound(std::string(not_found)), base::ErrorReason::kNoRows);
  }
  return base::Ok();
}

}  // namespace vt::store
