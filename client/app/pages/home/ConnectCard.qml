import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// The connect control's card: 200 × 70, rounded, clickable over its whole area (also while
// busy), an icon and a text. OnButton and OffButton are this card with their colour and texts.
AbstractButton {
    id: card

    property color cardColor
    property string iconName
    property string idleText
    property string busyText
    property bool busy: false

    implicitWidth: 200
    implicitHeight: 70
    text: card.busy ? card.busyText : card.idleText
    Accessible.name: card.text
    focusPolicy: Qt.StrongFocus

    background: Rectangle {
        radius: 10
        color: card.down ? Qt.darker(card.cardColor, 1.2)
                         : card.hovered ? Qt.lighter(card.cardColor, 1.1) : card.cardColor
        border.width: card.visualFocus ? 2 : 0
        border.color: "white"
    }

    contentItem: RowLayout {
        spacing: 10

        Item { Layout.fillWidth: true }
        BusySpinner {
            visible: card.busy
            running: card.busy
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            color: "white"
        }
        MenuIcon {
            visible: !card.busy
            name: card.iconName
            color: "white"
            Layout.preferredWidth: 26
            Layout.preferredHeight: 26
        }
        Label {
            text: card.text
            color: "white"
            font.pixelSize: 18
            font.bold: true
        }
        Item { Layout.fillWidth: true }
    }
}
