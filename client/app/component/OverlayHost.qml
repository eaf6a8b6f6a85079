pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// Draws what OverlayService asks for over the whole window: snack bars (one at a time, each for
// its duration) and the busy overlay, which takes all pointer input while it shows.
Item {
    id: host
    anchors.fill: parent
    z: 1000

    property var queue: []
    property int currentId: -1

    function showNext() {
        if (queue.length === 0) {
            snack.visible = false
            host.currentId = -1
            return
        }
        const next = queue.shift()
        host.currentId = next.id
        snackText.text = next.text
        snackAction.text = next.actionText
        snackAction.visible = next.actionText.length > 0
        snackTimer.interval = next.durationMs
        snack.visible = true
        snackTimer.restart()
    }

    Connections {
        target: OverlayService
        function onSnackBarRequested(id: int, text: string, actionText: string, durationMs: int) {
            // A new snack bar replaces the one showing, as the desktop toolkits do.
            if (host.currentId >= 0)
                OverlayService.snackBarClosed(host.currentId)
            host.queue = [{id: id, text: text, actionText: actionText, durationMs: durationMs}]
            host.showNext()
        }
    }

    Timer {
        id: snackTimer
        onTriggered: {
            OverlayService.snackBarClosed(host.currentId)
            host.showNext()
        }
    }

    Rectangle {
        id: snack
        objectName: "snackBar"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, snackRow.implicitWidth + 32)
        height: Math.max(48, snackRow.implicitHeight + 16)
        radius: 4
        color: "#323232"

        Row {
            id: snackRow
            anchors.centerIn: parent
            spacing: 16
            Label {
                id: snackText
                objectName: "snackBarText"
                color: "white"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                width: Math.min(implicitWidth, host.width - 160)
                anchors.verticalCenter: parent.verticalCenter
            }
            Button {
                id: snackAction
                flat: true
                Material.foreground: Material.color(Material.Blue, Material.Shade200)
                anchors.verticalCenter: parent.verticalCenter
                onClicked: {
                    snackTimer.stop()
                    OverlayService.triggerSnackBarAction(host.currentId)
                    host.showNext()
                }
            }
        }
    }

    // The busy overlay: transparent, swallowing input, with a dark box around a spinner.
    MouseArea {
        objectName: "busyOverlay"
        anchors.fill: parent
        visible: OverlayService.busy
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: (wheel) => wheel.accepted = true

        Rectangle {
            anchors.centerIn: parent
            width: spinner.implicitWidth + 60
            height: spinner.implicitHeight + 60
            radius: 5
            color: Qt.rgba(0, 0, 0, 0.6)
            BusyIndicator {
                id: spinner
                anchors.centerIn: parent
                running: parent.visible
            }
        }
    }
}
