# norvane_test(NAME <name> SOURCES ... [LIBS ...] [WRAPPER <script>] [LABELS ...])
# One GoogleTest executable as one CTest test. WRAPPER names a script in tests/harness that
# starts the real services the test needs (PulseAudio, a keyring, a display) and stops them.
function(norvane_test)
  cmake_parse_arguments(T "" "NAME;WRAPPER;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_WRAPPER)
    set(command ${PROJECT_SOURCE_DIR}/tests/harness/${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  else()
    set(command ${T_NAME})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command})
  set_property(GLOBAL PROPERTY norvane_test_command_${T_NAME} "${command}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
                       ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};NORVANE_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# norvane_desktop_variants(<test> DESKTOPS <desktop>... [COMMAND <command...>])
# Registers <test>_<desktop> for each desktop named (mutter, weston): the command of <test>
# (as norvane_test registered it, unless given) with its timeout, labels, environment and
# resource lock, plus NORVANE_DESKTOP for the harness (tests/harness/desktop-session) and the
# test. <test> itself runs on the default desktop, openbox. Call it once <test> is complete.
function(norvane_desktop_variants test)
  cmake_parse_arguments(V "" "" "DESKTOPS;COMMAND" ${ARGN})
  if(NOT V_COMMAND)
    get_property(V_COMMAND GLOBAL PROPERTY norvane_test_command_${test})
  endif()
  foreach(desktop ${V_DESKTOPS})
    set(name ${test}_${desktop})
    add_test(NAME ${name} COMMAND ${V_COMMAND})
    set(environment NORVANE_DESKTOP=${desktop})
    foreach(property TIMEOUT LABELS ENVIRONMENT RESOURCE_LOCK)
      get_test_property(${test} ${property} value)
      if(property STREQUAL "ENVIRONMENT" AND value)
        list(APPEND environment ${value})
      elseif(value)
        set_tests_properties(${name} PROPERTIES ${property} "${value}")
      endif()
    endforeach()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# norvane_postgresql_variant(<test>...)
# Registers <test>_postgresql for each test named: the same executable run by
# tests/harness/with-postgresql, which starts a private PostgreSQL server for it, so that the
# test's databases (tests/test_database.h) are PostgreSQL ones. Same timeout, labels (plus
# postgresql) and environment as <test>, which itself runs on SQLite.
function(norvane_postgresql_variant)
  foreach(test ${ARGN})
    set(name ${test}_postgresql)
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/harness/with-postgresql $<TARGET_FILE:${test}>)
    foreach(property TIMEOUT ENVIRONMENT RESOURCE_LOCK)
      get_test_property(${test} ${property} value)
      if(value)
        set_tests_properties(${name} PROPERTIES ${property} "${value}")
      endif()
    endforeach()
    get_test_property(${test} LABELS labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels};postgresql")
  endforeach()
endfunction()
