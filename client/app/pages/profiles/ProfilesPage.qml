pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Orvane

// "/tab/profiles/": every profile as a card in a masonry grid (two columns from 460 px of
// width), the active one highlighted, and the add button with its sheet (a file or a URL).
Page {
    id: page
    objectName: "profilesPage"
    title: qsTr("订阅")

    readonly property int columns: grid.width >= 460 ? 2 : 1
    // Hidden while scrolling towards the end, shown again when scrolling back.
    property bool showAddButton: true

    ProfilesPageState {
        id: pageState
        objectName: "pageState"
    }

    header: SysAppBar { title: qsTr("订阅") }

    Flickable {
        id: grid
        objectName: "profileGrid"
        anchors.fill: parent
        contentWidth: width
        contentHeight: columnsRow.height + 96
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        property real lastY: 0
        onContentYChanged: {
            if (grid.contentY > grid.lastY && page.showAddButton)
                page.showAddButton = false
            else if (grid.contentY < grid.lastY && !page.showAddButton)
                page.showAddButton = true
            grid.lastY = grid.contentY
        }

        ScrollBar.vertical: ScrollBar {}

        Row {
            id: columnsRow
            x: 12
            y: 12
            spacing: 12
            readonly property real columnWidth: (grid.width - 24 - (page.columns - 1) * spacing)
                                                / page.columns

            Repeater {
                model: page.columns
                delegate: Column {
                    id: column
                    required property int index
                    objectName: "profileColumn" + column.index
                    width: columnsRow.columnWidth
                    spacing: 12

                    Repeater {
                        model: pageState.cards
                        delegate: SelectableCard {
                            id: cardDelegate
                            required property int index
                            width: column.width
                            // Cards take turns between the columns, each as high as its content.
                            visible: cardDelegate.index % page.columns === column.index
                            onSelect: pageState.select(cardDelegate.file)
                            onUpdate: pageState.upgradeProfile(cardDelegate.file)
                            onEditName: pageState.changeName(cardDelegate.file)
                            onEditSource: {
                                if (cardDelegate.isUrl)
                                    pageState.editUrl(cardDelegate.file)
                                else
                                    fileDialog.ask(cardDelegate.file, cardDelegate.source)
                            }
                            onRemove: pageState.removeProfile(cardDelegate.file)
                        }
                    }
                }
            }
        }
    }

    RoundButton {
        id: addButton
        objectName: "addButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        width: 56
        height: 56
        visible: page.showAddButton
        highlighted: true
        text: "+"
        font.pixelSize: 24
        ToolTip.visible: addButton.hovered
        ToolTip.text: qsTr("新增")
        Accessible.name: qsTr("新增")
        onClicked: OverlayService.openSheet(addSheet, 140)
    }

    Component {
        id: addSheet

        Column {
            objectName: "addSheet"
            topPadding: 12
            ItemDelegate {
                objectName: "addFileEntry"
                width: parent.width
                text: qsTr("文件")
                Accessible.name: qsTr("文件")
                onClicked: {
                    OverlayService.closeSheet()
                    fileDialog.ask("", "")
                }
            }
            ItemDelegate {
                objectName: "addUrlEntry"
                width: parent.width
                text: "URL"
                Accessible.name: "URL"
                onClicked: {
                    OverlayService.closeSheet()
                    pageState.showAddUrl()
                }
            }
        }
    }

    // The file dialog: a read-only field that opens the system's picker (YAML files only).
    // `file` is the profile whose source changes, empty when a new profile is added.
    Dialog {
        id: fileDialog
        objectName: "fileDialog"

        property string file
        property alias path: pathField.text

        function ask(file: string, path: string) {
            fileDialog.file = file
            fileDialog.path = path
            fileDialog.open()
        }

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, page.width - 64)
        modal: true
        Overlay.modal: Scrim {}
        title: qsTr("文件")

        ColumnLayout {
            anchors.fill: parent
            Label {
                text: qsTr("文件")
                font.pixelSize: 12
                color: Appearance.muted
            }
            TextField {
                id: pathField
                objectName: "fileField"
                Layout.fillWidth: true
                readOnly: true
                placeholderText: qsTr("点击选择文件")
                placeholderTextColor: Appearance.muted
                Accessible.name: qsTr("文件")
                TapHandler {
                    onTapped: picker.open()
                }
            }
        }

        footer: DialogButtonBox {
            Button {
                objectName: "fileCancel"
                text: qsTr("取消")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            }
            Button {
                objectName: "fileConfirm"
                text: qsTr("确认")
                highlighted: true
                enabled: pathField.text.length > 0
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            }
        }

        onAccepted: {
            if (pathField.text.length === 0)
                return
            if (fileDialog.file.length > 0)
                pageState.setFilePath(fileDialog.file, pathField.text)
            else
                pageState.addFile(pathField.text)
        }
    }

    FileDialog {
        id: picker
        title: qsTr("文件")
        fileMode: FileDialog.OpenFile
        nameFilters: ["YAML (*.yml *.yaml)"]
        // A cancelled pick empties the field, so "确认" waits for a new one.
        onAccepted: pathField.text = pageState.localPath(picker.selectedFile)
        onRejected: pathField.text = ""
    }
}
