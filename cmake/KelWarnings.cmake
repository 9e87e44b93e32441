# Common compile flags for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(KEL_WERROR)
  add_compile_options(-Werror)
endif()
if(KEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12's flow analysis under the sanitizers reports uninitialised reads
  # inside libstdc++ (std::regex, std::function) that are not there.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds a GoogleTest executable and registers its cases with ctest.
function(kel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kel_testing GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# One test program per *_test.cpp file of a folder, named PREFIX_<file>.
function(kel_add_tests_in dir prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  kel_glob_sources(sources ${dir} PATTERN *_test.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    kel_add_test(${prefix}_${name} SOURCES ${src} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
