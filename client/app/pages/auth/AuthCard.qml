pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// The card that both account screens show: the program's name, the fields, the main button and
// the row that leads to the other screen.
Pane {
    id: card

    required property string buttonText
    required property bool busy
    required property string hintText
    required property string linkText
    default property alias fields: fieldColumn.data

    signal submitted()
    signal linkActivated()

    padding: 32
    Material.elevation: 4

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            Image {
                source: "qrc:/Orvane/assets/icon.png"
                sourceSize.width: 40
                sourceSize.height: 40
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
            }
            Label {
                text: qsTr("Orvane加速器")
                font.pointSize: 24
                font.bold: true
            }
        }

        Item { Layout.preferredHeight: 24 }

        ColumnLayout {
            id: fieldColumn
            Layout.fillWidth: true
            spacing: 16
        }

        Item { Layout.preferredHeight: 32 }

        Button {
            objectName: "mainButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            highlighted: true
            enabled: !card.busy
            text: card.busy ? "" : card.buttonText
            // The spinner replaces the text while busy; the name stays.
            Accessible.name: card.buttonText
            font.pointSize: 16
            onClicked: card.submitted()
            BusySpinner {
                objectName: "busyIndicator"
                anchors.centerIn: parent
                width: 20
                height: 20
                color: "white"
                visible: card.busy
                running: visible
            }
        }

        Item { Layout.preferredHeight: 16 }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Label {
                objectName: "hintLabel"
                text: card.hintText
                color: Appearance.muted
                font.pointSize: 14
            }
            Button {
                objectName: "linkButton"
                flat: true
                text: card.linkText
                font.pointSize: 14
                onClicked: card.linkActivated()
            }
        }
    }
}
