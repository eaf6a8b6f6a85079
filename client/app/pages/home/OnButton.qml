import QtQuick
import QtQuick.Controls.Material

// Shown while not connected: dark red, a take-off icon, "点击连接" ("正在连接..." while busy).
ConnectCard {
    objectName: "onButton"
    cardColor: Material.color(Material.Red, Material.Shade800)
    iconName: "takeoff"
    idleText: qsTr("点击连接")
    busyText: qsTr("正在连接...")
}
