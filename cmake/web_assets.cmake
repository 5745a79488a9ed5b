# norvane_web_assets(<library> NPM_SCRIPT <script> DIST <folder> FUNCTION <name> PLACEHOLDER <folder>)
# A static library whose FUNCTION() (app/embedded_assets.h) lists the files that `npm run
# <script>` builds in web/ into DIST. Without web/ (or with NORVANE_WEB_BUILD off) the files of
# PLACEHOLDER are embedded instead, so the build never breaks.
option(NORVANE_WEB_BUILD "Build the front-end in web/ with npm when embedding it" ON)

function(norvane_web_assets library)
  cmake_parse_arguments(A "" "NPM_SCRIPT;DIST;FUNCTION;PLACEHOLDER" "" ${ARGN})
  set(web_dir ${PROJECT_SOURCE_DIR}/web)
  set(assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/${library}.cpp)
  set(assets_stamp ${CMAKE_CURRENT_BINARY_DIR}/${library}.stamp)
  if(EXISTS ${web_dir}/package.json AND NORVANE_WEB_BUILD)
    set(dist ${A_DIST})
    file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${web_dir}/src/* ${web_dir}/public/*)
    file(GLOB web_configs CONFIGURE_DEPENDS ${web_dir}/*.html ${web_dir}/package.json
         ${web_dir}/package-lock.json ${web_dir}/vite.config.* ${web_dir}/tsconfig*.json)
    find_program(NPM npm REQUIRED)
    add_custom_command(OUTPUT ${assets_stamp}
                       COMMAND ${NPM} run ${A_NPM_SCRIPT} --silent
                       COMMAND ${CMAKE_COMMAND} -E touch ${assets_stamp}
                       WORKING_DIRECTORY ${web_dir}
                       DEPENDS ${web_sources} ${web_configs}
                       COMMENT "Building the front-end (npm run ${A_NPM_SCRIPT} in web/)" VERBATIM)
  else()
    set(dist ${A_PLACEHOLDER})
    file(GLOB placeholder_files CONFIGURE_DEPENDS ${dist}/*)
    add_custom_command(OUTPUT ${assets_stamp}
                       COMMAND ${CMAKE_COMMAND} -E touch ${assets_stamp}
                       DEPENDS ${placeholder_files})
  endif()
  add_custom_command(OUTPUT ${assets_cpp}
                     COMMAND ${CMAKE_COMMAND} -DDIST=${dist} -DOUT=${assets_cpp}
                             -DFUNCTION=${A_FUNCTION}
                             -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
                     DEPENDS ${assets_stamp} ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
                     COMMENT "Embedding the front-end files (${library})" VERBATIM)
  add_library(${library} STATIC ${assets_cpp})
  target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR}/desktop/shell)
endfunction()
