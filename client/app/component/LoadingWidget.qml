pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// The whole-window screen shown while Country.mmdb is downloaded for the first time.
Page {
    id: page

    // Fraction downloaded, 0 to 1; negative when the size is unknown (then no progress shows).
    property real value: 0

    header: SysAppBar {
        title: qsTr("Orvane加速器")
        automaticallyImplyLeading: false
    }

    Item {
        anchors.centerIn: parent
        width: parent.width
        height: 200

        ColumnLayout {
            anchors.fill: parent

            Item { Layout.fillHeight: true }
            Rectangle {
                objectName: "progressTrack"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: page.width * 0.6
                Layout.preferredHeight: 10
                radius: 5
                color: Appearance.track
                Rectangle {
                    objectName: "progressFill"
                    width: parent.width * Math.max(0, Math.min(1, page.value))
                    height: parent.height
                    radius: 5
                    color: page.Material.primary
                }
            }
            Item { Layout.fillHeight: true }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("正在初始下载 Country.mmdb 文件")
            }
            Item { Layout.fillHeight: true }
        }
    }
}
