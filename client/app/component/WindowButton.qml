pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A caption button of the title bar: minimise, maximise, restore or close, drawn as a thin glyph
// (the CJK fonts draw the usual symbols at uneven sizes). Its tip is also its accessible name.
ToolButton {
    id: button

    // "minimize", "maximize", "restore" or "close".
    required property string glyph
    required property string tip

    text: button.tip
    display: AbstractButton.IconOnly
    focusPolicy: Qt.NoFocus
    ToolTip.visible: button.hovered
    ToolTip.text: button.tip
    ToolTip.delay: 500
    Accessible.name: button.tip
    Accessible.role: Accessible.Button

    readonly property color ink: button.Material.foreground
    readonly property real stroke: 1.5

    contentItem: Item {
        implicitWidth: 16
        implicitHeight: 16

        // The glyphs in a 16 × 16 box at the button's centre (the content item is as tall as the
        // button).
        Item {
            anchors.centerIn: parent
            width: 16
            height: 16

            // Minimise: one line across the middle.
            Rectangle {
                visible: button.glyph === "minimize"
                anchors.horizontalCenter: parent.horizontalCenter
                y: (16 - button.stroke) / 2
                width: 12
                height: button.stroke
                color: button.ink
            }
            // Maximise: a square; restore: the same square with a second one behind it.
            Rectangle {
                visible: button.glyph === "maximize" || button.glyph === "restore"
                x: 2
                y: button.glyph === "restore" ? 4 : 2
                width: button.glyph === "restore" ? 10 : 12
                height: width
                color: "transparent"
                border.width: button.stroke
                border.color: button.ink
            }
            Rectangle {
                visible: button.glyph === "restore"
                x: 5
                y: 1
                width: 10
                height: button.stroke
                color: button.ink
            }
            Rectangle {
                visible: button.glyph === "restore"
                x: 15 - button.stroke
                y: 1
                width: button.stroke
                height: 10
                color: button.ink
            }
            // Close: two crossed strokes.
            Repeater {
                model: button.glyph === "close" ? [45, -45] : []
                delegate: Rectangle {
                    required property int modelData
                    anchors.centerIn: parent
                    width: 16
                    height: button.stroke
                    rotation: modelData
                    antialiasing: true
                    color: button.ink
                }
            }
        }
    }
}
