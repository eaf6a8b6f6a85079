import QtQuick
import QtQuick.Controls
import Orvane

// Stands in for the main window: only the outlet of the menu's screens.
Page {
    objectName: "frameStub"

    RouterView {
        objectName: "innerOutlet"
        anchors.fill: parent
        depth: 1
    }
}
