// Direct3D 11 is Qt Quick's native renderer on Windows. Before the window exists, a Direct3D 11
// device is made once and dropped: where none can be made (no driver, a remote session without
// one), the software renderer is chosen at once rather than after a failed start.
#include "app/platform/renderer.h"

#include <rhi/qrhi.h>

#include <memory>

namespace renderer {

QString platformDefault() {
    return QStringLiteral("d3d11");
}

bool canStart(const QString& name) {
    if (name != QLatin1String("d3d11")) {
        return true;
    }
    QRhiD3D11InitParams params;
    const std::unique_ptr<QRhi> rhi(QRhi::create(QRhi::D3D11, &params));
    return rhi != nullptr;
}

}  // namespace renderer
