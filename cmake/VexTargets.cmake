# The layering is enforced by what a target can include: its include root is a directory of
# links to its own folders only, and it sees the folders below it through the include roots
# of the targets it links. An include of a higher layer's header does not resolve.
function(vex_layer_view target)
  set(view ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${view})
  foreach(folder ${ARGN})
    if(NOT EXISTS ${view}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${view} ${PROJECT_SOURCE_DIR}/include)
endfunction()

# Every source folder is one static library made of the C and C++ files under it;
# sources are globbed so a new file needs no edit here.
function(vex_add_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${folder}/*.cc ${folder}/*.c)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${sources})
  get_filename_component(leaf ${folder} NAME)
  vex_layer_view(${name} ${leaf})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test executable per tests/ folder. THREADED marks it for the ThreadSanitizer run.
function(vex_add_tests folder)
  cmake_parse_arguments(ARG "THREADED" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc)
  if(NOT sources)
    return()
  endif()
  set(exe vex_${folder}_tests)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} vex_test_support GTest::gmock GTest::gtest_main)
  set(label unit)
  if(ARG_THREADED)
    set(label threaded)
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
