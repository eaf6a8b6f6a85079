#include "app/platform/renderer.h"

#include "app/utils/console.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <optional>

namespace renderer {

namespace {

std::optional<QSGRendererInterface::GraphicsApi> apiNamed(const QString& name) {
    if (name == QLatin1String("d3d11")) {
        return QSGRendererInterface::Direct3D11;
    }
    if (name == QLatin1String("opengl")) {
        return QSGRendererInterface::OpenGL;
    }
    if (name == QLatin1String("software")) {
        return QSGRendererInterface::Software;
    }
    return std::nullopt;
}

}  // namespace

QString choose(QSettings& settings) {
    if (qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) {
        return QStringLiteral("QSG_RHI_BACKEND");
    }
    QString name = settings.value(QLatin1String(kChoiceKey)).toString().trimmed().toLower();
    if (!apiNamed(name)) {
        if (!name.isEmpty()) {
            consoleLine(QStringLiteral("未知的渲染方式: ") + name);
        }
        name = platformDefault();
    }
    if (name != QLatin1String("software") &&
        (settings.value(QLatin1String(kFailedKey)).toString() == name || !canStart(name))) {
        consoleLine(QStringLiteral("渲染方式 ") + name + QStringLiteral(" 无法启动，改用软件渲染"));
        name = QStringLiteral("software");
    }
    QQuickWindow::setGraphicsApi(*apiNamed(name));
    return name;
}

void onFailure(QQuickWindow* window, QSettings& settings, std::function<void()> restart) {
    QObject::connect(
        window, &QQuickWindow::sceneGraphError, window,
        [&settings, restart = std::move(restart)](QQuickWindow::SceneGraphError,
                                                  const QString& message) {
            QString name;
            switch (QQuickWindow::graphicsApi()) {
                case QSGRendererInterface::Direct3D11:
                    name = QStringLiteral("d3d11");
                    break;
                case QSGRendererInterface::OpenGL:
                    name = QStringLiteral("opengl");
                    break;
                default:
                    // The software renderer needs no driver; nothing to fall back to.
                    consoleLine(QStringLiteral("渲染失败: ") + message);
                    return;
            }
            consoleLine(QStringLiteral("渲染方式 ") + name + QStringLiteral(" 启动失败 (") +
                        message + QStringLiteral(")，以软件渲染重新启动"));
            settings.setValue(QLatin1String(kFailedKey), name);
            settings.sync();
            restart();
        },
        Qt::QueuedConnection);
}

}  // namespace renderer
