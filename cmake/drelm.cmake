# Shared build rules. Every folder under the source tree is one module: its *.cpp files (less the
# *_test.cpp and *_fuzz.cpp ones) make a static library named after the folder, its *_test.cpp
# files make one GoogleTest binary registered with CTest. Its *_netns_test.cpp files (tests that
# need the well-known ports and test names of their own) make a second binary, each of whose
# tests runs in a network namespace of its own (tests/netns/run_in_netns.sh).

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
if(NOT DRELM_FUZZ)
  # The g++ builds hold the line on warnings; the clang fuzz build only has to build.
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives from inlined standard containers at -O2 and above.
  add_compile_options(-Wno-error=maybe-uninitialized -Wno-error=stringop-overflow -Wno-error=array-bounds)
endif()

if(DRELM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(DRELM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# drelm_module(NAME DEPS dep... [DIRS subfolder...] [EXCLUDE file.cpp...]) - call from the module's own CMakeLists.txt.
function(drelm_module NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;DIRS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND all_sources ${more})
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  set(netns_test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_netns_test\\.cpp$")
      list(APPEND netns_test_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_fuzz\\.cpp$")
      get_filename_component(src_name ${src} NAME)
      if(src_name IN_LIST ARG_EXCLUDE)
        continue()
      endif()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(DRELM_FUZZ)
    # clang 14 cannot emit coverage instrumentation, nor some of the undefined-behaviour checks,
    # for coroutine frames ("Cannot represent a difference across sections"): coroutine files
    # are built with the address sanitizer only, and without coverage guidance, in the fuzz build.
    foreach(src IN LISTS lib_sources)
      file(STRINGS ${src} coroutine_lines REGEX "co_await|co_return|co_yield" LIMIT_COUNT 1)
      if(coroutine_lines)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=fuzzer-no-link;-fno-sanitize=undefined")
      endif()
    endforeach()
  endif()
  if(lib_sources)
    add_library(${NAME} STATIC ${lib_sources})
    target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources AND NOT DRELM_FUZZ)
    add_executable(${NAME}_tests ${test_sources})
    target_link_libraries(${NAME}_tests PRIVATE ${NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${NAME}_tests PRIVATE DRELM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    include(GoogleTest)
    gtest_discover_tests(${NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${NAME})
  endif()
  if(netns_test_sources AND NOT DRELM_FUZZ)
    add_executable(${NAME}_netns_tests ${netns_test_sources})
    target_link_libraries(${NAME}_netns_tests PRIVATE ${NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${NAME}_netns_tests PRIVATE DRELM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_target_properties(${NAME}_netns_tests PROPERTIES
                          CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/netns/run_in_netns.sh)
    include(GoogleTest)
    # gtest_discover_tests writes its PROPERTIES unquoted, so a list of labels would become
    # LABELS ${NAME} plus a stray "netns"; the labels are set from the discovered list instead.
    gtest_discover_tests(${NAME}_netns_tests DISCOVERY_TIMEOUT 60 TEST_LIST ${NAME}_netns_test_list)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_netns_labels.cmake
         "if(${NAME}_netns_test_list)\n"
         "  set_tests_properties(\${${NAME}_netns_test_list} PROPERTIES LABELS \"${NAME};netns\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_netns_labels.cmake)
  endif()
  if(DRELM_FUZZ)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_name} PRIVATE ${NAME})
      set_property(GLOBAL APPEND PROPERTY DRELM_FUZZERS ${fuzz_name})
    endforeach()
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Boost 1.74's Asio looks for coroutines only in libc++'s experimental header when the compiler
  # is clang; with libstdc++ (the fuzz build) they are the standard ones.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

# drelm_embed_file(TARGET target FILE file FUNCTION ns::name) - compiles `file` into `target` as the
# function `std::string_view ns::name()`, which returns its bytes unchanged (declare it in a header
# of the module). The source is regenerated at build time whenever the file changes.
function(drelm_embed_file)
  cmake_parse_arguments(ARG "" "TARGET;FILE;FUNCTION" "" ${ARGN})
  get_filename_component(input ${ARG_FILE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(input_name ${input} NAME)
  string(MAKE_C_IDENTIFIER ${input_name} stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DFUNCTION=${ARG_FUNCTION}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${input_name}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${output})
endfunction()
