/*
 * Moves and resizes a window by asking the system first and following the pointer itself when the
 * system declines. In that fallback, follow() records the starting point and geometry and installs
 * an event filter, which feeds mouse moves to dragTo() until a button release calls endDrag(). The
 * filter is installed only while a drag is active, and _drag tells which kind it is. Commands do
 * nothing while no window is set.
 */
#include "app/component/window_frame.h"

#include <QMouseEvent>

#include <algorithm>

void WindowFrame::setWindow(QWindow* window) {
    if (_window == window) {
        return;
    }
    // Must run while _window is still the old window, or the event filter would stay installed on
    // it.
    endDrag();
    if (_window) {
        disconnect(_window, nullptr, this, nullptr);
    }
    _window = window;
    if (_window) {
        // Some platforms never report the state change itself (offscreen); every state change
        // changes the visibility too.
        connect(_window, &QWindow::windowStateChanged, this, &WindowFrame::maximizedChanged);
        connect(_window, &QWindow::visibilityChanged, this, &WindowFrame::maximizedChanged);
    }
    emit windowChanged();
    // The new window may be in another state than the old one, so bindings have to read it again.
    emit maximizedChanged();
}

bool WindowFrame::maximized() const {
    return _window && (_window->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen));
}

void WindowFrame::startMove(QPointF scenePressPosition) {
    if (!_window || maximized()) {
        return;
    }
    // A false result means the system did not take over the move.
    if (!_window->startSystemMove()) {
        follow(Drag::Move, {}, scenePressPosition);
    }
}

void WindowFrame::startResize(int edges, QPointF scenePressPosition) {
    const auto which = Qt::Edges(edges);
    // Without an edge there is nothing to resize.
    if (!_window || maximized() || !which) {
        return;
    }
    if (!_window->startSystemResize(which)) {
        follow(Drag::Resize, which, scenePressPosition);
    }
}

void WindowFrame::minimize() {
    if (_window) {
        _window->showMinimized();
    }
}

void WindowFrame::toggleMaximized() {
    if (!_window) {
        return;
    }
    if (maximized()) {
        _window->showNormal();
    } else {
        _window->showMaximized();
    }
}

void WindowFrame::follow(Drag drag, Qt::Edges edges, QPointF scenePressPosition) {
    endDrag();
    _drag = drag;
    _edges = edges;
    // From where the button went down, so the few pixels before the drag was recognised count.
    _pressPos = _window->mapToGlobal(scenePressPosition.toPoint());
    _pressGeometry = _window->geometry();
    _window->installEventFilter(this);
}

void WindowFrame::dragTo(QPoint globalPos) {
    // Measured from the press, not from the last event, so movement past a size limit leaves no
    // lasting offset.
    const QPoint delta = globalPos - _pressPos;
    if (_drag == Drag::Move) {
        _window->setPosition(_pressGeometry.topLeft() + delta);
        return;
    }
    const QSize minimum = _window->minimumSize();
    const QSize maximum = _window->maximumSize();
    const auto bounded = [](int value, int low, int high) {
        // std::clamp needs low <= high, so a maximum below the minimum is raised to it.
        return std::clamp(value, low, std::max(low, high));
    };
    int x = _pressGeometry.x();
    int y = _pressGeometry.y();
    int width = _pressGeometry.width();
    int height = _pressGeometry.height();
    // The opposite edge stays where it was, also when the minimum stops the pointer's edge.
    if (_edges & Qt::LeftEdge) {
        // With x 100, width 800 and minimum 600, a drag 300 to the right asks for 500 and gets
        // 600. Then x becomes 100 + 800 - 600 = 300, and the right edge stays at 900.
        width = bounded(width - delta.x(), minimum.width(), maximum.width());
        x = _pressGeometry.x() + _pressGeometry.width() - width;
    } else if (_edges & Qt::RightEdge) {
        width = bounded(width + delta.x(), minimum.width(), maximum.width());
    }
    if (_edges & Qt::TopEdge) {
        height = bounded(height - delta.y(), minimum.height(), maximum.height());
        y = _pressGeometry.y() + _pressGeometry.height() - height;
    } else if (_edges & Qt::BottomEdge) {
        height = bounded(height + delta.y(), minimum.height(), maximum.height());
    }
    _window->setGeometry(x, y, width, height);
}

void WindowFrame::endDrag() {
    if (_drag == Drag::None) {
        return;
    }
    _drag = Drag::None;
    // The window may have been destroyed during the drag, which clears the QPointer.
    if (_window) {
        _window->removeEventFilter(this);
    }
}

bool WindowFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && _drag != Drag::None) {
        if (event->type() == QEvent::MouseMove) {
            // Global coordinates are needed because the window itself moves under the pointer,
            // which would shift local ones.
            dragTo(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        } else if (event->type() == QEvent::MouseButtonRelease) {
            endDrag();
        }
    }
    // Qt Quick still sees every event, so the handler that started the drag ends as usual.
    return QObject::eventFilter(watched, event);
}
