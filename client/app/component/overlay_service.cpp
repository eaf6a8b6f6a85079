#include "app/component/overlay_service.h"

#include <QQmlEngine>

OverlayService& OverlayService::instance() {
    static OverlayService* service = new OverlayService;  // lives as long as the process
    return *service;
}

OverlayService* OverlayService::create(QQmlEngine*, QJSEngine*) {
    QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
    return &instance();
}

void OverlayService::showSnackBar(const QString& text, const QString& actionText,
                                  std::function<void()> onAction, int durationMs) {
    const int id = _nextId++;
    if (onAction) {
        _actions.insert(id, std::move(onAction));
    }
    _lastSnackText = text;
    emit snackBarRequested(id, text, actionText, durationMs);
}

void OverlayService::triggerSnackBarAction(int id) {
    if (auto action = _actions.take(id)) {
        action();
    }
}

void OverlayService::snackBarClosed(int id) { _actions.remove(id); }

int OverlayService::beginBusy() {
    changeBusy(1);
    return _nextId++;
}

void OverlayService::endBusy(int) { changeBusy(-1); }

void OverlayService::changeBusy(int delta) {
    const bool was = busy();
    _busyCount = std::max(0, _busyCount + delta);
    if (was != busy()) {
        emit busyChanged();
    }
}

OverlayService::BusyGuard::BusyGuard(OverlayService* service) : _service(service) {
    _service->changeBusy(1);
}

OverlayService::BusyGuard::BusyGuard(BusyGuard&& other) noexcept : _service(other._service) {
    other._service = nullptr;
}

OverlayService::BusyGuard& OverlayService::BusyGuard::operator=(BusyGuard&& other) noexcept {
    if (this != &other) {
        release();
        _service = other._service;
        other._service = nullptr;
    }
    return *this;
}

OverlayService::BusyGuard::~BusyGuard() { release(); }

void OverlayService::BusyGuard::release() {
    if (_service) {
        _service->changeBusy(-1);
        _service = nullptr;
    }
}
