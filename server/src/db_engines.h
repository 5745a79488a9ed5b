#pragma once
// The engines behind open_connection (db_sqlite.cpp, db_postgresql.cpp).

#include <memory>
#include <string>

#include "db.h"

namespace norvane::server {

std::unique_ptr<Connection> open_sqlite(const std::string& path);
std::unique_ptr<Connection> open_postgresql(const std::string& url);

}  // namespace norvane::server
