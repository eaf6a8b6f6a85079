pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// The window's own title bar (the system one is hidden): title, actions, then minimise,
// maximise/restore and close. Dragging anywhere on the bar moves the window; a double click
// maximises it or restores it.
ToolBar {
    id: bar

    property string title
    // Replaces the plain title when set (for example the proxies screen's tab strip).
    property Component titleComponent
    // Controls shown before the window buttons.
    default property alias actions: actionRow.data
    // Whether a back arrow may show when the current screen can return to a previous one.
    property bool automaticallyImplyLeading: true

    implicitHeight: 56
    Material.background: "transparent"
    // The bar sits on the page's own background, so its texts take the page's colours (a Material
    // tool bar otherwise draws white text for a coloured bar).
    Material.foreground: Material.theme === Material.Dark ? "#FFFFFF" : "#DE000000"
    Material.elevation: 0

    function rebuildTitle() {
        if (titleSlot.content)
            titleSlot.content.destroy()
        titleSlot.content = bar.titleComponent ? bar.titleComponent.createObject(titleSlot) as Item
                                               : null
        if (titleSlot.content)
            titleSlot.content.anchors.fill = titleSlot
    }
    onTitleComponentChanged: bar.rebuildTitle()
    Component.onCompleted: bar.rebuildTitle()

    WindowFrame {
        id: frame
        window: bar.Window.window
    }

    // Under the bar's controls: a drag moves the window, a double click maximises or restores it.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onDoubleClicked: frame.toggleMaximized()

        DragHandler {
            id: moveHandler
            target: null
            onActiveChanged: {
                if (moveHandler.active)
                    frame.startMove(moveHandler.centroid.scenePressPosition)
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 4

        ToolButton {
            id: backButton
            objectName: "backButton"
            visible: bar.automaticallyImplyLeading && Router.canPop
            text: backButton.visible ? "\u2190" : ""
            ToolTip.visible: backButton.hovered
            ToolTip.text: qsTr("返回")
            Accessible.name: qsTr("返回")
            onClicked: Router.pop()
        }
        Label {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !bar.titleComponent
            text: bar.title
            textFormat: Text.PlainText
            font.pixelSize: 20
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        // Holds what titleComponent builds. Built with createObject, not a Loader: a page whose
        // components are bound (pragma ComponentBehavior: Bound) lets them be made only in their
        // own context, which a Loader here would not give them.
        Item {
            id: titleSlot
            objectName: "titleSlot"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: bar.titleComponent !== null
            property Item content: null
        }
        Row {
            id: actionRow
            spacing: 4
        }
        WindowButton {
            objectName: "minimizeButton"
            glyph: "minimize"
            tip: qsTr("最小化")
            onClicked: frame.minimize()
        }
        WindowButton {
            objectName: "maximizeButton"
            glyph: frame.maximized ? "restore" : "maximize"
            tip: frame.maximized ? qsTr("还原") : qsTr("最大化")
            onClicked: frame.toggleMaximized()
        }
        WindowButton {
            objectName: "closeButton"
            glyph: "close"
            tip: qsTr("关闭")
            onClicked: bar.Window.window.close()
        }
    }
}
