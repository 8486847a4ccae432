# lumasift_library(<target> [DEPS ...]) builds every .cpp in the calling folder into one library (static,
# or shared in the sanitizer build).
# Sources include each other from the repository root: #include "StoreCore/Shared/Hex.h".
function(lumasift_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${target} ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# lumasift_test(<target> [DEPS ...]) builds every .cpp in the calling folder into one GoogleTest binary,
# run by ctest as one test: every case of the binary in one process. A process per case would start the
# sanitizer runtime and every shared library over a thousand times, which cost more than the cases.
function(lumasift_test target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # In a combined build a test file's `using namespace lumasift;` would otherwise reach the GoogleTest headers
  # a later file includes first, where `testing` then names two namespaces.
  set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <gmock/gmock.h>")
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "LUMASIFT_SOURCE_DIR=${PROJECT_SOURCE_DIR};LUMASIFT_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 1800)
endfunction()

# Each subfolder of the calling folder that has a CMakeLists.txt is added.
function(lumasift_add_subfolders)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# lumasift_bundle_target(<target> <bundle folder>) makes <target> build every executable that any folder of
# the project places in the bundle folder (or below it), found from the targets themselves: whatever opens
# the bundle builds it whole by one name, and an executable added to the bundle later is never left out.
# Call it once every module folder has been added.
function(lumasift_bundle_target target bundle)
  set(members "")
  set(folders "${PROJECT_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(candidates DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(candidate ${candidates})
      get_target_property(type ${candidate} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(output ${candidate} RUNTIME_OUTPUT_DIRECTORY)
      string(FIND "${output}/" "${bundle}/" at)
      if(at EQUAL 0)
        list(APPEND members ${candidate})
      endif()
    endforeach()
  endwhile()
  add_custom_target(${target})
  if(members)
    add_dependencies(${target} ${members})
  endif()
endfunction()
