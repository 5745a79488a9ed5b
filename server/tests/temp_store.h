#pragma once
// A Store on a database file in a temporary folder of its own, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store.h"

namespace norvane::server::testing {

class TempStore {
 public:
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-store-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    store_ = std::make_unique<Store>((dir_ / "norvane.db").string());
  }
  ~TempStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }
  std::string path() const { return store_->path(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace norvane::server::testing
