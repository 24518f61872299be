/*
 * Tells a Store from a Tx by dynamic type; when joining a caller's transaction, `steps` has no
 * effect.
 */
#include "store/in_tx.h"

namespace vt::store {

base::Status InTransaction(Querier& db, const std::function<base::Status(Querier&)>& fn,
                           TxSteps steps) {
  auto* store = dynamic_cast<Store*>(&db);
  if (store == nullptr) return fn(db);  // already inside the caller's transaction
  return store->Transaction([&](Tx& tx) { return fn(tx); }, steps.begin, steps.commit);
}

}  // namespace vt::store
