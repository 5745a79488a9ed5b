# Every third-party library as one imported target, so components only name what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(POCKETSPHINX IMPORTED_TARGET pocketsphinx)
if(NORVANE_GUI)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xres)
  # The panel as a layer-shell surface where the compositor offers one (KWin, Sway); without the
  # library the panel is an X11 window everywhere.
  pkg_check_modules(LAYER_SHELL IMPORTED_TARGET gtk-layer-shell-0 wayland-client)
  if(NOT LAYER_SHELL_FOUND)
    message(STATUS "gtk-layer-shell not found: the panel is an X11 window on every desktop")
  endif()
endif()

# cpp-httplib: Debian builds it as a shared library with OpenSSL support.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)

# Beast and Asio: header-only, compiled with coroutines. Keep them in few translation units.
add_library(norvane_asio INTERFACE)
target_link_libraries(norvane_asio INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(norvane_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_compile_options(norvane_asio INTERFACE -fcoroutines)
