// Windows: the current user's Internet settings through WinINet.
#include "app/platform/system_proxy.h"
#include "app/platform/wininet_proxy.h"

namespace {

// Each change fills one ProxyState and hands it to WinINet in a single apply, so address, bypass
// list and switch travel together. Error text from the wininet helpers is rethrown as
// SystemProxyError.
class WindowsSystemProxy : public SystemProxy {
public:
    void setProxy(Protocol protocol, const QString& host, int port) override {
        wininet::ProxyState state;
        std::wstring error;
        // The present state is needed to build on: an enabled proxy passes its server string on to
        // withProtocol, while a disabled one passes an empty string, so addresses from a
        // switched-off proxy do not return.
        if (!wininet::query(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
        const std::wstring name = protocol == Protocol::http ? L"http" : L"https";
        const std::wstring address =
            (host + QLatin1Char(':') + QString::number(port)).toStdWString();
        // A proxy left by another program is replaced, not merged into.
        state.server =
            wininet::withProtocol(state.enabled ? state.server : std::wstring(), name, address);
        // Replaces whatever bypass list was there; a caller that wants it back must save current()
        // beforehand.
        state.bypass = L"localhost;127.*;10.*;172.16.*;192.168.*;<local>";
        state.enabled = true;
        if (!wininet::apply(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
    }

    void clear() override {
        // Applies a default-constructed state without a query, so nothing of the old server or
        // bypass text is carried over.
        wininet::ProxyState state;
        std::wstring error;
        if (!wininet::apply(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
    }

    ProxySettings current() override {
        wininet::ProxyState state;
        std::wstring error;
        if (!wininet::query(state, error)) {
            throw SystemProxyError(QString::fromStdWString(error));
        }
        return {{QStringLiteral("wininet/enabled"),
                 state.enabled ? QStringLiteral("1") : QStringLiteral("0")},
                {QStringLiteral("wininet/server"), QString::fromStdWString(state.server)},
                {QStringLiteral("wininet/bypass"), QString::fromStdWString(state.bypass)}};
    }

    void restore(const ProxySettings& settings) override {
        const ProxySettings now = current();
        // A key missing from the saved map keeps its present value: given only "wininet/enabled" =
        // "0", server and bypass are written back as they are now.
        const auto value = [&](const QString& key) { return settings.value(key, now.value(key)); };
        wininet::ProxyState state;
        // Only the exact text "1" switches the proxy on; anything else counts as off.
        state.enabled = value(QStringLiteral("wininet/enabled")) == QLatin1String("1");
        state.server = value(QStringLiteral("wininet/server")).toStdWString();
        state.bypass = value(QStringLiteral("wininet/bypass")).toStdWString();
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
