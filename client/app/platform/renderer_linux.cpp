// Qt Quick's usual renderer on Linux: OpenGL, through Mesa where there is no GPU.
#include "app/platform/renderer.h"

namespace renderer {

QString platformDefault() {
    return QStringLiteral("opengl");
}

bool canStart(const QString&) {
    // An OpenGL context that cannot be made shows as a scene-graph error (onFailure).
    return true;
}

}  // namespace renderer
