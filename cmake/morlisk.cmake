# morlisk_package(<name> [DEPS <targets...>] [TEST_DEPS <targets...>])
# Builds every *.cc of the calling folder except *_test.cc into morlisk_<name>, and every
# *_test.cc into one test binary morlisk_<name>_test registered with CTest.
function(morlisk_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(morlisk_${name} STATIC ${srcs})
  target_include_directories(morlisk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(morlisk_${name} PUBLIC ${PKG_DEPS})
  if(tests)
    add_executable(morlisk_${name}_test ${tests})
    target_link_libraries(morlisk_${name}_test PRIVATE morlisk_${name} ${PKG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(morlisk_${name}_test PRIVATE
      MORLISK_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      MORLISK_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
      MORLISK_CORPUS="${MORLISK_CORPUS_DIR}")
    gtest_discover_tests(morlisk_${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name})
  endif()
endfunction()

# morlisk_embed(<target> <namespace> <function> <file>)
# Builds the bytes of <file> into <target> as `std::string_view <namespace>::<function>()`.
function(morlisk_embed target namespace function file)
  get_filename_component(in ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# morlisk_fuzz(<name> <source> LIBS <libraries...> SEEDS <folder>:<ending>[,<ending>]...)
# A fuzz target of the calling folder. With MORLISK_FUZZ, a libFuzzer program (scripts/fuzz
# builds and runs it); otherwise the same target with a driver that takes each seed input
# once, registered as the test FuzzSmoke.<name>, so that every target builds and takes its
# seeds in the test suite without fuzzing there.
function(morlisk_fuzz name source)
  cmake_parse_arguments(FUZZ "" "" "LIBS;SEEDS" ${ARGN})
  if(MORLISK_FUZZ)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
                   ${PROJECT_SOURCE_DIR}/src/base/fuzz/smoke_main.cc)
    add_test(NAME FuzzSmoke.${name} COMMAND ${name} ${FUZZ_SEEDS})
    set_tests_properties(FuzzSmoke.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBS} morlisk_base)
endfunction()

# morlisk_embed_dir(<target> <namespace> <function> <dir> [DEPENDS <outputs...>])
# Builds every file below <dir> into <target> as `FUNCTION()` giving (relative path, bytes)
# pairs; the files are embedded again when one of them or a DEPENDS output changes.
function(morlisk_embed_dir target namespace function dir)
  cmake_parse_arguments(EMB "" "" "DEPENDS" ${ARGN})
  get_filename_component(in ${dir} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cc)
  file(GLOB_RECURSE deps CONFIGURE_DEPENDS ${in}/*)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${in} -DOUT=${out} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
    DEPENDS ${deps} ${EMB_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
    COMMENT "Embedding ${dir}")
  target_sources(${target} PRIVATE ${out})
endfunction()
