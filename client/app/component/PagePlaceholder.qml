pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// A menu screen whose content comes with a later version: the title bar and a short note.
Page {
    id: page
    // `title`, which every such screen sets, is the Page's own.

    header: SysAppBar { title: page.title }

    Label {
        anchors.centerIn: parent
        text: qsTr("该页面正在建设中")
        color: Appearance.muted
    }
}
