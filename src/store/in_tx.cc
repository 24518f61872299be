#include "store/in_tx.h"

#include <string>

#include "base/strings.h"

namespace vt::store {
namespace {

// Store::Transaction wraps BEGIN and COMMIT failures as "<its step>: <cause>"; this rewrites
// the step in front of the cause.
base::Error Reword(const base::Error& err, std::string_view store_step, std::string_view step) {
  if (step.empty()) return err;
  std::string_view cause = err.message();
  const std::string prefix = std::string(store_step) + ": ";
  if (base::StartsWith(cause, prefix)) cause.remove_prefix(prefix.size());
  return base::Wrap(base::Error(err.code(), std::string(cause)), step);
}

}  // namespace

base::Status InTransaction(Querier& db, const std::function<base::Status(Querier&)>& fn,
                           TxSteps steps) {
  auto* store = dynamic_cast<Store*>(&db);
  if (store == nullptr) return fn(db);  // already inside the caller's transaction
  bool entered = false;
  bool fn_ok = false;
  base::Status st = store->Transaction([&](Tx& tx) {
    entered = true;
    base::Status inner = fn(tx);
    fn_ok = inner.has_value();
    return inner;
  });
  if (st) return st;
  if (!entered) return Reword(st.error(), "begin transaction", steps.begin);
  if (fn_ok) return Reword(st.error(), "commit transaction", steps.commit);
  return st;
}

}  // namespace vt::store
