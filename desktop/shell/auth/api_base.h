#pragma once
// The backend base address, read on every call so an environment file loaded at start-up counts.

#include <string>

namespace norvane {

// VITE_API_BASE_URL, else API_BASE_URL (each only when set and valid UTF-8), else the built-in
// default (build setting NORVANE_API_BASE_DEFAULT); every trailing "/" removed. An empty
// variable gives an empty base.
std::string api_base();

}  // namespace norvane
