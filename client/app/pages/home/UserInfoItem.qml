import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// One item of the user card: a small icon, a label and a value cut with an ellipsis.
RowLayout {
    id: item

    property string iconName
    property string label
    property string value

    spacing: 6

    MenuIcon {
        name: item.iconName
        color: item.Material.foreground
        Layout.preferredWidth: 16
        Layout.preferredHeight: 16
    }
    Label {
        text: item.label
        opacity: 0.7
    }
    Label {
        objectName: item.objectName + "Value"
        text: item.value
        textFormat: Text.PlainText
        elide: Text.ElideRight
        Layout.fillWidth: true
        Accessible.name: item.label + " " + item.value
    }
}
