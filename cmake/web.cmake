# The browser app (web/): built with npm and Vite into the build tree and embedded into a
# target as `std::vector<std::pair<std::string_view, std::string_view>> NAMESPACE::FUNCTION()`,
# every built file under its path relative to the app's folder. `scripts/setup` installs the
# app's npm packages (web/node_modules); the build never reaches the network.
#
# morlisk_web(<target> <namespace> <function>)
set(MORLISK_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
find_program(MORLISK_NPM npm)
find_program(MORLISK_NODE node)

function(morlisk_web target namespace function)
  if(NOT MORLISK_NPM OR NOT MORLISK_NODE)
    message(FATAL_ERROR "the browser app needs Node.js and npm: run scripts/setup")
  endif()
  set(dist ${CMAKE_BINARY_DIR}/web/dist)
  set(stamp ${CMAKE_BINARY_DIR}/web/built.stamp)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cc)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${MORLISK_WEB_DIR}/src/* ${MORLISK_WEB_DIR}/public/*)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DWEB=${MORLISK_WEB_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/web_check.cmake
    COMMAND ${CMAKE_COMMAND} -E env MORLISK_WEB_OUT=${dist} ${MORLISK_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${MORLISK_WEB_DIR}
    DEPENDS ${sources} ${MORLISK_WEB_DIR}/index.html ${MORLISK_WEB_DIR}/package.json
            ${MORLISK_WEB_DIR}/package-lock.json ${MORLISK_WEB_DIR}/vite.config.ts
            ${MORLISK_WEB_DIR}/tsconfig.json ${PROJECT_SOURCE_DIR}/cmake/web_check.cmake
    COMMENT "Building the browser app"
    VERBATIM)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dist} -DOUT=${out} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
    DEPENDS ${stamp} ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
    COMMENT "Embedding the browser app"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set(MORLISK_WEB_DIST ${dist} PARENT_SCOPE)
endfunction()

# The app's unit tests and its browser tests, which drive Debian's chromium against the built
# `morlisk ui`.
function(morlisk_web_tests)
  add_test(NAME web_unit COMMAND ${MORLISK_NPM} run --silent test WORKING_DIRECTORY ${MORLISK_WEB_DIR})
  set_tests_properties(web_unit PROPERTIES LABELS web)
  add_test(NAME web_browser COMMAND ${MORLISK_NODE} --test --test-concurrency=1 browser/
           WORKING_DIRECTORY ${MORLISK_WEB_DIR})
  set_tests_properties(web_browser PROPERTIES LABELS web
    ENVIRONMENT "MORLISK=$<TARGET_FILE:morlisk>;MORLISK_FAKE_TOOL=${PROJECT_SOURCE_DIR}/src/execx/testdata/fake/fake-tool;MORLISK_EXAMPLES=${PROJECT_SOURCE_DIR}/examples;MORLISK_SHOTS=${CMAKE_BINARY_DIR}/web/shots")
endfunction()
