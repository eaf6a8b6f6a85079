import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// The window's content as the program has it: the router's outlet with the overlay on top, in the
// theme the program's Appearance chooses.
ApplicationWindow {
    id: window
    objectName: "harness"
    visible: true
    Material.theme: Appearance.dark ? Material.Dark : Material.Light
    Material.primary: Material.color(Material.Blue, Material.Shade600)
    Material.accent: Material.color(Material.Blue, Material.Shade600)
    color: window.Material.backgroundColor

    RouterView {
        objectName: "outlet"
        anchors.fill: parent
        depth: 0
    }

    OverlayHost {}
}
