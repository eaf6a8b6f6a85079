# The system-proxy setter: WinINet on Windows, GSettings (and KDE's tools) elsewhere.
target_sources(orvane_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_proxy.cpp)
if(WIN32)
  target_sources(orvane_app PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/system_proxy_windows.cpp ${CMAKE_CURRENT_LIST_DIR}/wininet_proxy.cpp)
  target_link_libraries(orvane_app PRIVATE wininet)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ORVANE_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
  target_sources(orvane_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/system_proxy_linux.cpp)
  target_link_libraries(orvane_app PRIVATE PkgConfig::ORVANE_GIO)
endif()
