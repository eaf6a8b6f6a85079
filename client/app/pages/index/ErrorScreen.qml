pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane

// "/error": start-up failed; shown inside the start-up page until the program is closed.
Page {
    objectName: "errorScreen"
    title: qsTr("初始化失败")
    header: SysAppBar {
        title: qsTr("Orvane加速器")
        automaticallyImplyLeading: false
    }

    Label {
        anchors.centerIn: parent
        text: qsTr("初始化失败")
        font.pixelSize: 18
    }
}
