import QtQuick
import QtQuick.Controls
import Orvane

// The window's content as the program has it: the router's outlet with the overlay on top.
ApplicationWindow {
    id: window
    objectName: "harness"
    visible: true

    RouterView {
        objectName: "outlet"
        anchors.fill: parent
        depth: 0
    }

    OverlayHost {}
}
