pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the settings list: its title, the current value (one line, cut with an ellipsis)
// and what follows it (a switch, a button). A tap on the row outside those runs `clicked`.
Item {
    id: row

    property string title
    property string value
    default property alias trailing: trailingRow.data
    signal clicked()

    objectName: "row-" + row.title
    Layout.fillWidth: true
    implicitHeight: 48

    ItemDelegate {
        anchors.fill: parent
        Accessible.name: row.value.length > 0 ? row.title + " " + row.value : row.title
        onClicked: row.clicked()
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12
        Label {
            text: row.title
            textFormat: Text.PlainText
            Layout.maximumWidth: row.width * 0.4
            elide: Text.ElideRight
        }
        Label {
            objectName: "value"
            Layout.fillWidth: true
            text: row.value
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideRight
            maximumLineCount: 1
            opacity: 0.7
        }
        RowLayout {
            id: trailingRow
            spacing: 0
        }
    }
}
