// Running a record family's statements as one transaction on whatever Querier the caller
// passed: on a Store it opens its own transaction; inside a Tx it joins the caller's, so the
// caller's commit or rollback covers it. Thread safety is that of the Querier.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace vt::store {

// The wording of a failed BEGIN or COMMIT of our own transaction ("<step>: <cause>").
struct TxSteps {
  std::string_view begin = "begin transaction";
  std::string_view commit = "commit transaction";
};

// Runs `fn` on a Querier that executes inside one transaction. An error from `fn` rolls the
// transaction back (when it is ours) and is returned unchanged.
base::Status InTransaction(Querier& db, const std::function<base::Status(Querier&)>& fn,
                           TxSteps steps = {});

}  // namespace vt::store
