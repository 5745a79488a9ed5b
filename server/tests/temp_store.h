#pragma once
// A Store on a database of its own (tests/test_database.h: SQLite or PostgreSQL), removed
// afterwards.

#include <memory>
#include <string>

#include "store.h"
#include "test_database.h"

namespace norvane::server::testing {

class TempStore {
 public:
  TempStore() : store_(std::make_unique<Store>(db_.target())) {}
  ~TempStore() { store_.reset(); }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }
  std::string path() const { return store_->path(); }

 private:
  TestDatabase db_;
  std::unique_ptr<Store> store_;
};

}  // namespace norvane::server::testing
