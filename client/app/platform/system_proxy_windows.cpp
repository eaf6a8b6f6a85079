// Windows: the current user's Internet settings through WinINet.
#include "app/platform/system_proxy.h"
#include "app/platform/wininet_proxy.h"

namespace {

class WindowsSystemProxy : public SystemProxy {
public:
    void setProxy(Protocol protocol, const QString& host, int port) override {
        wininet::ProxyState state;
        std::wstring error;
        if (!wininet::query(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
        const std::wstring name = protocol == Protocol::http ? L"http" : L"https";
        const std::wstring address =
            (host + QLatin1Char(':') + QString::number(port)).toStdWString();
        // A proxy left by another program is replaced, not merged into.
        state.server =
            wininet::withProtocol(state.enabled ? state.server : std::wstring(), name, address);
        state.bypass = L"localhost;127.*;10.*;172.16.*;192.168.*;<local>";
        state.enabled = true;
        if (!wininet::apply(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
    }

    void clear() override {
        wininet::ProxyState state;
        std::wstring error;
        if (!wininet::apply(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
    }
};

}  // namespace

std::unique_ptr<SystemProxy> SystemProxy::create() {
    return std::make_unique<WindowsSystemProxy>();
}
