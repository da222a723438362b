// A scoped transaction on a storage: begun on construction, rolled back on
// destruction unless committed.
#pragma once

#include "storage.h"

namespace tw::orm {

// BEGIN on construction; ROLLBACK on destruction unless committed.
class Transaction {
  public:
    explicit Transaction(Storage& storage) : storage_(storage) { storage_.begin_transaction(); }
    ~Transaction() {
        if (!active_ || !storage_.in_transaction()) return;
        try {
            storage_.rollback();
        } catch (...) {
            // A destructor must not throw; SQLite ends the transaction when
            // the connection closes.
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        storage_.commit();
        active_ = false;
    }

  private:
    Storage& storage_;
    bool active_ = true;
};

}  // namespace tw::orm
