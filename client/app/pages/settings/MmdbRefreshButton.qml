pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// The GeoIP database's refresh button: a refresh mark while idle, the progress while the file
// arrives (a turning circle while its size is unknown), a check mark once done, an error mark
// after a failure. The download itself is the program's, not this button's.
ToolButton {
    id: button

    // The program's download.
    required property MmdbDownload download
    // Called on a press.
    signal pressedForDownload()

    readonly property int downloadState: button.download ? button.download.state
                                                         : MmdbDownload.Idle
    readonly property real fraction: button.download ? button.download.fraction : 0
    // idle, running with a known size, running with an unknown size, done, failed
    readonly property string look: button.downloadState === MmdbDownload.Running
                                   ? (button.fraction >= 0 ? "progress" : "busy")
                                   : button.downloadState === MmdbDownload.Done ? "done"
                                   : button.downloadState === MmdbDownload.Failed ? "failed"
                                   : "idle"

    objectName: "mmdbButton"
    implicitWidth: 40
    implicitHeight: 40
    text: button.look === "done" ? "\u2713" : button.look === "failed" ? "!" : button.look === "idle" ? "\u27F3" : ""
    font.pixelSize: 18
    font.bold: button.look === "failed"
    ToolTip.visible: button.hovered
    ToolTip.text: qsTr("更新MMDB")
    Accessible.name: qsTr("更新MMDB")
    onClicked: button.pressedForDownload()

    // The known fraction as an arc.
    Canvas {
        id: arc
        objectName: "mmdbProgress"
        anchors.centerIn: parent
        width: 20
        height: 20
        visible: button.look === "progress"
        property real value: button.fraction
        onValueChanged: arc.requestPaint()
        onVisibleChanged: arc.requestPaint()
        readonly property color track: Appearance.track
        onTrackChanged: arc.requestPaint()
        onPaint: {
            const ctx = arc.getContext("2d")
            ctx.reset()
            ctx.lineWidth = 3
            ctx.strokeStyle = Appearance.track
            ctx.beginPath()
            ctx.arc(10, 10, 8, 0, 2 * Math.PI)
            ctx.stroke()
            ctx.strokeStyle = button.Material.accent
            ctx.beginPath()
            ctx.arc(10, 10, 8, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * Math.max(0, Math.min(1, arc.value)))
            ctx.stroke()
        }
    }

    BusySpinner {
        objectName: "mmdbBusy"
        anchors.centerIn: parent
        width: 24
        height: 24
        visible: button.look === "busy"
        running: visible
    }
}
