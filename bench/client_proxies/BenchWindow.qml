import QtQuick
import Orvane

// The window's content as the program has it: the router's outlet with the overlay on top.
Item {
    width: 1000
    height: 700

    RouterView {
        anchors.fill: parent
        depth: 0
    }

    OverlayHost {}
}
