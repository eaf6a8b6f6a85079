# orvane_screen_test(NAME <test> SOURCES <files>): a screen test program over
# orvane_screen_test_support, run whole by ctest under Xvfb when it is installed (Material draws
# fully there), offscreen otherwise.
include_guard(GLOBAL)

# orvane_screen_test(NAME <test> SOURCES <files> [WRAPPER <command>]): one program, run whole by
# ctest; a WRAPPER runs before the display (so the display lives inside what it sets up).
function(orvane_screen_test)
  cmake_parse_arguments(T "" "NAME;WRAPPER" "SOURCES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/screen_main.cpp)
  target_link_libraries(${T_NAME} PRIVATE orvane_screen_test_support)
  orvane_warnings(${T_NAME})
  if(ORVANE_BUILD_DEVSERVICE AND EXISTS ${PROJECT_SOURCE_DIR}/tools/devservice/CMakeLists.txt)
    add_dependencies(${T_NAME} orvane-devservice)
  endif()
  if(ORVANE_WITH_DISPLAY)
    add_test(NAME ${T_NAME}
      COMMAND ${T_WRAPPER} ${ORVANE_WITH_DISPLAY} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "client;screens" TIMEOUT 240)
endfunction()
