pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// One profile on the profiles screen: name, kind and age, the traffic bar and text, the expiry,
// and the card's buttons (a spinner instead while the profile updates). A tap makes it active;
// the active card takes the theme's primary colour with white texts.
Pane {
    id: card

    required property string file
    required property string name
    required property string kind
    required property string source
    required property string timeText
    required property bool hasUsage
    required property real usage
    required property bool usageWarning
    required property string usageText
    required property string expireText
    required property int expiryLevel
    required property bool showEditName
    required property bool showEditSource
    required property bool isUrl
    required property bool selected
    required property bool loading

    signal select()
    signal update()
    signal editName()
    signal editSource()
    signal remove()

    readonly property color textColor: card.selected ? "white" : card.Material.foreground
    readonly property color warningColor: Appearance.warning
    readonly property color errorColor: Appearance.error

    objectName: "card-" + card.file
    padding: 12
    Material.elevation: 2
    // Fixed card colours: deriving them from the theme's dialog colour loops through the
    // background the card itself sets.
    Material.background: card.selected ? card.Material.primary
                                       : (card.Material.theme === Material.Dark ? "#424242"
                                                                                : "#FFFFFF")
    Accessible.role: Accessible.Button
    Accessible.name: card.name
    Accessible.onPressAction: card.select()

    TapHandler {
        onTapped: card.select()
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "cardName"
                Layout.maximumWidth: card.availableWidth * 0.6
                text: card.name
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: 18
                elide: Text.ElideRight
                maximumLineCount: 1
                color: card.textColor
            }
            Label {
                objectName: "cardKind"
                Layout.fillWidth: true
                text: card.kind
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: card.textColor
            }
            Label {
                objectName: "cardTime"
                text: card.timeText
                textFormat: Text.PlainText
                color: card.textColor
            }
        }

        ProgressBar {
            objectName: "usageBar"
            Layout.fillWidth: true
            visible: card.hasUsage
            from: 0
            to: 1
            value: Math.min(1, Math.max(0, card.usage))
            Material.accent: card.usageWarning ? card.warningColor
                                               : (card.selected ? "white" : card.Material.primary)
            Accessible.name: qsTr("流量 %1").arg(card.usageText)
        }

        RowLayout {
            Layout.fillWidth: true
            visible: card.expireText.length > 0 || card.hasUsage
            Label {
                objectName: "cardExpire"
                visible: card.expireText.length > 0
                text: card.expireText
                textFormat: Text.PlainText
                color: card.expiryLevel === 2 ? card.errorColor
                     : card.expiryLevel === 1 ? card.warningColor
                     : card.textColor
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "cardUsage"
                visible: card.hasUsage
                text: card.usageText
                textFormat: Text.PlainText
                color: card.usageWarning ? card.warningColor : card.textColor
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            spacing: 0
            Item { Layout.fillWidth: true }

            BusySpinner {
                objectName: "cardSpinner"
                visible: card.loading
                running: card.loading
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                Accessible.name: qsTr("更新中")
            }

            CardButton {
                objectName: "updateButton"
                visible: !card.loading && card.isUrl
                glyph: "\u27F3"
                tip: qsTr("更新")
                onClicked: card.update()
            }
            CardButton {
                objectName: "editNameButton"
                visible: !card.loading && card.showEditName
                glyph: "\u270E"
                tip: qsTr("修改名称")
                onClicked: card.editName()
            }
            CardButton {
                objectName: "editSourceButton"
                visible: !card.loading && card.showEditSource
                glyph: "\u2699"
                tip: qsTr("修改源")
                onClicked: card.editSource()
            }
            CardButton {
                objectName: "removeButton"
                visible: !card.loading
                glyph: "\u2715"
                tip: qsTr("移除")
                onClicked: card.remove()
            }
        }
    }

    component CardButton: ToolButton {
        id: button
        property string glyph
        property string tip
        text: button.glyph
        font.pixelSize: 18
        Material.foreground: card.textColor
        ToolTip.visible: button.hovered
        ToolTip.text: button.tip
        Accessible.name: button.tip
    }
}
