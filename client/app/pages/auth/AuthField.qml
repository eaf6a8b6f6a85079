pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// One labelled text field with its message below; a password field has an eye button that
// shows or hides its text.
ColumnLayout {
    id: field

    required property string label
    property string iconSource
    property string errorText
    property bool password: false
    property bool revealed: false
    property alias text: input.text

    signal toggleRevealed()

    Layout.fillWidth: true
    spacing: 2

    TextField {
        id: input
        objectName: field.label
        Layout.fillWidth: true
        placeholderText: field.label
        // At rest the label is drawn by the field's own Label below, after the icon: Qt 6.5's
        // Material style places its placeholder at a fixed inset, under the icon. Once the field
        // has focus or text, the style's placeholder shows (floating above the text from 6.5 on).
        placeholderTextColor: input.activeFocus ? input.Material.accentColor
                              : input.length > 0 ? Appearance.muted : "transparent"
        Accessible.name: field.label
        echoMode: field.password && !field.revealed ? TextInput.Password : TextInput.Normal
        leftPadding: field.iconSource ? 40 : 12
        rightPadding: field.password ? 44 : 12

        Label {
            visible: !input.activeFocus && input.length === 0
            text: field.label
            color: Appearance.muted
            font: input.font
            x: input.leftPadding
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        Image {
            visible: field.iconSource.length > 0
            source: field.iconSource
            sourceSize.width: 20
            sourceSize.height: 20
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
        }
        ToolButton {
            id: eye
            objectName: field.label + "-eye"
            // An icon only: the tip says what a press does, and is the name a screen reader reads.
            readonly property string tip: field.revealed ? qsTr("隐藏密码") : qsTr("显示密码")
            visible: field.password
            text: eye.tip
            display: AbstractButton.IconOnly
            ToolTip.visible: eye.hovered
            ToolTip.text: eye.tip
            Accessible.name: eye.tip
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            icon.source: field.revealed ? "qrc:/Orvane/assets/eye_off.png" : "qrc:/Orvane/assets/eye.png"
            icon.color: Material.hintTextColor
            onClicked: field.toggleRevealed()
        }
    }
    Label {
        objectName: field.label + "-error"
        visible: field.errorText.length > 0
        text: field.errorText
        color: Appearance.error
        font.pixelSize: 12
    }
}
