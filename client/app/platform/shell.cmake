# The program's shell services: one instance per user, the "clash" link handler, the start at
# login, and the system's requests to end the program.
target_sources(orvane_app PRIVATE single_instance.cpp quit_signals.h autostart.h autostart.cpp)
if(WIN32)
  target_sources(orvane_app PRIVATE
    url_scheme_windows.cpp quit_signals_windows.cpp autostart_windows.cpp run_key.h run_key.cpp)
else()
  target_sources(orvane_app PRIVATE
    url_scheme_linux.cpp quit_signals_linux.cpp autostart_linux.cpp
    desktop_entry_linux.h desktop_entry_linux.cpp)
endif()
