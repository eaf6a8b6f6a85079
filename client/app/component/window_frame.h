// What the frame of a frameless window does, for the title bar and the window's edges: move,
// resize, minimise, maximise and restore. The system does the moving and resizing where it can
// (QWindow::startSystemMove/startSystemResize); where it cannot (an X server without a window
// manager), the pointer's moves are followed here until the button is released, so the window can
// still be moved and resized, never below its minimum size.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QWindow>

class WindowFrame : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // Maximised or full screen: the edges do not resize and the corners are square.
    Q_PROPERTY(bool maximized READ maximized NOTIFY maximizedChanged)

public:
    explicit WindowFrame(QObject* parent = nullptr) : QObject(parent) {}

    QWindow* window() const { return _window; }
    void setWindow(QWindow* window);
    bool maximized() const;

    // Called when a drag starts on the title bar or on an edge (`edges`: Qt.LeftEdge | Qt.TopEdge
    // ...), with the scene position where the button went down.
    Q_INVOKABLE void startMove(QPointF scenePressPosition);
    Q_INVOKABLE void startResize(int edges, QPointF scenePressPosition);
    Q_INVOKABLE void minimize();
    Q_INVOKABLE void toggleMaximized();

signals:
    void windowChanged();
    void maximizedChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Drag { None, Move, Resize };

    void follow(Drag drag, Qt::Edges edges, QPointF scenePressPosition);
    void dragTo(QPoint globalPos);
    void endDrag();

    QPointer<QWindow> _window;
    Drag _drag = Drag::None;
    Qt::Edges _edges;
    QPoint _pressPos;  // global pointer position when the drag began
    QRect _pressGeometry;
};
