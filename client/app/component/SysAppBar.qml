import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// The window's own title bar (the system one is hidden): title, actions, a close button, and
// dragging anywhere on the bar moves the window.
ToolBar {
    id: bar

    property string title
    // Replaces the plain title when set (for example the proxies screen's tab strip).
    property Component titleComponent
    // Controls shown before the close button.
    default property list<Item> actions
    // Whether a back arrow may show when the current screen can return to a previous one.
    property bool automaticallyImplyLeading: true

    implicitHeight: 56
    Material.background: "transparent"
    // The bar sits on the page's own background, so its texts take the page's colours (a Material
    // tool bar otherwise draws white text for a coloured bar).
    Material.foreground: Material.theme === Material.Dark ? "#FFFFFF" : "#DE000000"
    Material.elevation: 0

    DragHandler {
        target: null
        onActiveChanged: if (active) bar.Window.window.startSystemMove()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 4

        ToolButton {
            objectName: "backButton"
            visible: bar.automaticallyImplyLeading && Router.canPop
            text: visible ? "\u2190" : ""
            onClicked: Router.pop()
        }
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: bar.titleComponent ? bar.titleComponent : plainTitle
        }
        Row {
            id: actionRow
            spacing: 4
            children: bar.actions
        }
        ToolButton {
            objectName: "closeButton"
            text: "\u2715"
            ToolTip.visible: hovered
            ToolTip.text: "关闭"
            onClicked: bar.Window.window.close()
        }
    }

    Component {
        id: plainTitle
        Label {
            text: bar.title
            textFormat: Text.PlainText
            font.pixelSize: 20
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
