# The program's shell services: one instance per user, the "clash" link handler, the start at
# login, the system's requests to end the program, and the choice of renderer.
target_sources(orvane_app PRIVATE
  single_instance.cpp quit_signals.h autostart.h autostart.cpp renderer.h renderer.cpp)
if(WIN32)
  target_sources(orvane_app PRIVATE
    url_scheme_windows.cpp quit_signals_windows.cpp renderer_windows.cpp
    autostart_windows.cpp run_key.h run_key.cpp)
  # The Direct3D 11 probe makes a QRhi, Qt's graphics layer, whose headers come with GuiPrivate.
  target_link_libraries(orvane_app PRIVATE Qt6::GuiPrivate)
else()
  target_sources(orvane_app PRIVATE
    url_scheme_linux.cpp quit_signals_linux.cpp renderer_linux.cpp autostart_linux.cpp
    desktop_entry_linux.h desktop_entry_linux.cpp)
endif()
# The desktop's light or dark preference.
target_sources(orvane_app PRIVATE system_theme.h system_theme.cpp)
if(WIN32)
  target_sources(orvane_app PRIVATE system_theme_windows.cpp)
else()
  target_sources(orvane_app PRIVATE system_theme_linux.cpp)
  target_link_libraries(orvane_app PRIVATE PkgConfig::ORVANE_GIO)
endif()
