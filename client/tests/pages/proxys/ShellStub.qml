import QtQuick
import QtQuick.Controls
import Orvane

// Stands in for the main window's frame: only the outlet the menu's screens show in.
Page {
    objectName: "shellStub"

    RouterView {
        objectName: "shellOutlet"
        anchors.fill: parent
        depth: 1
    }
}
