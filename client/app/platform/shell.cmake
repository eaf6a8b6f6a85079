# The program's shell services: one instance per user, the "clash" link handler, and the
# system's requests to end the program.
target_sources(orvane_app PRIVATE single_instance.cpp quit_signals.h)
if(WIN32)
  target_sources(orvane_app PRIVATE url_scheme_windows.cpp quit_signals_windows.cpp)
else()
  target_sources(orvane_app PRIVATE url_scheme_linux.cpp quit_signals_linux.cpp)
endif()
