pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Material

// "Something is running": eight dots around a circle, the bright one stepping on at a few steps
// a second. A continuous animation would make the window draw every frame for as long as the
// wait lasts, which on a machine drawing in software (a virtual machine, a remote desktop) costs
// whole cores while a slow server keeps the user waiting; each step here costs one frame, two a
// second.
Item {
    id: spinner

    property bool running: true
    property color color: Material.accentColor
    // Time between two steps.
    property int stepInterval: 500
    property int step: 0

    implicitWidth: 24
    implicitHeight: 24
    Accessible.role: Accessible.Animation

    Timer {
        interval: spinner.stepInterval
        repeat: true
        running: spinner.running && spinner.visible
        onTriggered: spinner.step = (spinner.step + 1) % 8
    }

    Repeater {
        model: 8

        Rectangle {
            id: dot

            required property int index
            readonly property real angle: index * Math.PI / 4
            readonly property real size: Math.max(2, Math.min(spinner.width, spinner.height) / 5)

            width: size
            height: size
            radius: size / 2
            color: spinner.color
            x: spinner.width / 2 + (spinner.width / 2 - size / 2) * Math.sin(angle) - size / 2
            y: spinner.height / 2 - (spinner.height / 2 - size / 2) * Math.cos(angle) - size / 2
            // The current step brightest, the two before it fading.
            opacity: {
                const behind = (spinner.step - index + 8) % 8
                return behind === 0 ? 1 : behind === 1 ? 0.6 : behind === 2 ? 0.35 : 0.15
            }
        }
    }
}
