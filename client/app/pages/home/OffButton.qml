import QtQuick
import QtQuick.Controls.Material

// Shown while connected: the theme's primary colour, a landing icon, "点击断开" ("正在断开..."
// while busy).
ConnectCard {
    objectName: "offButton"
    cardColor: Material.primary
    iconName: "landing"
    idleText: qsTr("点击断开")
    busyText: qsTr("正在断开...")
}
