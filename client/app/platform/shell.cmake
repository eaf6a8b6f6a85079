# The program's shell services: one instance per user, and the "clash" link handler.
target_sources(orvane_app PRIVATE single_instance.cpp)
if(WIN32)
  target_sources(orvane_app PRIVATE url_scheme_windows.cpp)
else()
  target_sources(orvane_app PRIVATE url_scheme_linux.cpp)
endif()
