#include "db_engines.h"

namespace norvane::server {

std::unique_ptr<Connection> open_postgresql(const std::string&) {
  throw DbError("PostgreSQL is not supported yet");
}

}  // namespace norvane::server
