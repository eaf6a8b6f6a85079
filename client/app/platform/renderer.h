// Which of Qt Quick's renderers draws the windows. Chosen once, before the first window exists:
// the variable QSG_RHI_BACKEND when set (Qt reads it itself; Wine passes QSG_* variables on to
// the program), else the preference "renderer" ("d3d11", "opengl" or "software"), else the
// platform's default (Direct3D 11 on Windows, OpenGL elsewhere). A renderer that could not start
// on this machine is remembered, and the next choice of it gives way to the software renderer, so
// a broken graphics driver still leaves a window to use.
#pragma once

#include <QSettings>
#include <QString>

#include <functional>

class QQuickWindow;

namespace renderer {

// The preference key of the user's choice, and the one that remembers a renderer that failed.
inline constexpr const char* kChoiceKey = "renderer";
inline constexpr const char* kFailedKey = "renderer_failed";

// Sets the renderer for this process from `settings` and returns its name ("d3d11", "opengl",
// "software"), or "QSG_RHI_BACKEND" when the variable decides.
QString choose(QSettings& settings);

// When `window`'s renderer cannot start: remembers it in `settings` and calls `restart`, which
// starts the program again (it then draws with the software renderer). Without this Qt would end
// the process.
void onFailure(QQuickWindow* window, QSettings& settings, std::function<void()> restart);

// The platform's part (renderer_windows.cpp, renderer_linux.cpp): its default renderer's name, and
// whether the named renderer can start here at all (probed before any window exists).
QString platformDefault();
bool canStart(const QString& name);

}  // namespace renderer
