pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// One member of a group: name and kind on the left, the delay figure and a button that tests
// this member alone on the right. Clicking the row chooses the member.
ItemDelegate {
    id: row

    required property string name
    required property string subTitle
    required property string delayText
    required property string delayLevel
    required property bool selected
    required property bool testing

    signal chosen()
    signal testRequested()

    objectName: "row_" + row.name
    implicitHeight: layout.implicitHeight + row.topPadding + row.bottomPadding
    highlighted: row.selected
    Accessible.name: row.name
    Accessible.description: row.subTitle
    topPadding: 8
    bottomPadding: 8
    onClicked: row.chosen()

    readonly property color delayColor: {
        switch (row.delayLevel) {
        case "good": return Appearance.good
        case "fair": return Appearance.warning
        case "poor": return Appearance.error
        default: return "#9E9E9E"
        }
    }

    // Laid over the delegate rather than as its content item, so the parts can be named.
    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: row.leftPadding
        anchors.rightMargin: row.rightPadding
        anchors.topMargin: row.topPadding
        anchors.bottomMargin: row.bottomPadding
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "rowName"
                Layout.fillWidth: true
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 15
            }
            Label {
                objectName: "rowSubTitle"
                Layout.fillWidth: true
                text: row.subTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Appearance.muted
            }
        }
        Label {
            objectName: "rowDelay"
            text: row.delayText
            textFormat: Text.PlainText
            color: row.delayColor
            font.pixelSize: 14
            font.bold: row.delayLevel !== "none" && row.delayLevel !== "testing"
        }
        ToolButton {
            id: testButton
            objectName: "rowTest"
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            enabled: !row.testing
            text: qsTr("测试延迟")
            display: AbstractButton.IconOnly
            ToolTip.visible: testButton.hovered
            ToolTip.text: qsTr("测试 %1 的延迟").arg(row.name)
            Accessible.name: qsTr("测试延迟: %1").arg(row.name)
            Accessible.role: Accessible.Button
            contentItem: Item {
                FlashIcon {
                    anchors.centerIn: parent
                    width: 14
                    height: 14
                    color: testButton.enabled ? testButton.Material.accentColor
                                              : testButton.Material.hintTextColor
                }
            }
            onClicked: row.testRequested()
        }
    }

    // The thin divider between rows.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: row.Material.dividerColor
    }
}
