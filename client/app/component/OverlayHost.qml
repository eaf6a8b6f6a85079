pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// Draws what OverlayService asks for over the whole window: snack bars (one at a time, each for
// its duration), modal dialogs, the bottom sheet, and the busy overlay, which takes all pointer
// input while it shows.
Item {
    id: host
    anchors.fill: parent
    z: 1000

    property var queue: []
    property int currentId: -1
    property var dialogs: ({})

    function showNext() {
        if (queue.length === 0) {
            snack.visible = false
            host.currentId = -1
            return
        }
        const next = queue.shift()
        host.currentId = next.id
        snackText.text = next.text
        snackAction.text = next.actionText
        snackAction.visible = next.actionText.length > 0
        snackTimer.interval = next.durationMs
        snack.visible = true
        snackTimer.restart()
    }

    Connections {
        target: OverlayService
        function onSnackBarRequested(id: int, text: string, actionText: string, durationMs: int) {
            // A new snack bar replaces the one showing, as the desktop toolkits do.
            if (host.currentId >= 0)
                OverlayService.snackBarClosed(host.currentId)
            host.queue = [{id: id, text: text, actionText: actionText, durationMs: durationMs}]
            host.showNext()
        }
    }

    Connections {
        target: OverlayService
        function onDialogRequested(id: int, spec: var) {
            const dialog = dialogComponent.createObject(host, {dialogId: id, spec: spec}) as Dialog
            host.dialogs[id] = dialog
            dialog.open()
        }
        function onDialogCloseRequested(id: int) {
            const dialog = host.dialogs[id]
            if (dialog)
                dialog.close()
        }
        function onSheetRequested(component: var, height: int) {
            sheet.clearContent()
            // createObject, not a Loader: a bound component (pragma ComponentBehavior: Bound) may
            // only be made in its own context.
            const content = (component as Component).createObject(sheetBody) as Item
            if (content)
                content.anchors.fill = sheetBody
            sheetBody.content = content
            sheet.height = Math.min(height, host.height)
            sheet.open()
        }
        function onSheetCloseRequested() {
            sheet.close()
        }
    }

    Component {
        id: dialogComponent

        Dialog {
            id: dialog
            objectName: "overlayDialog"

            required property int dialogId
            required property var spec
            property int pressedButton: -1

            parent: Overlay.overlay
            anchors.centerIn: parent
            width: Math.min(400, host.width - 64)
            modal: true
            Overlay.modal: Scrim {}
            title: dialog.spec.title
            closePolicy: dialog.spec.dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
                                                 : Popup.NoAutoClose

            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                Label {
                    objectName: "dialogText"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: dialog.spec.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    visible: dialog.spec.hasField && text.length > 0
                    text: dialog.spec.fieldLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Appearance.muted
                    elide: Text.ElideRight
                }
                TextField {
                    id: field
                    objectName: "dialogField"
                    Layout.fillWidth: true
                    visible: dialog.spec.hasField
                    text: dialog.spec.fieldText
                    Accessible.name: dialog.spec.fieldLabel.length > 0 ? dialog.spec.fieldLabel
                                                                       : dialog.spec.title
                    selectByMouse: true
                    focus: visible
                    onAccepted: {
                        const confirm = dialog.spec.confirmButton
                        if (confirm >= 0 && text.length > 0) {
                            dialog.pressedButton = confirm
                            dialog.close()
                        }
                    }
                }
            }

            footer: DialogButtonBox {
                Repeater {
                    model: dialog.spec.buttons
                    delegate: Button {
                        required property string modelData
                        required property int index
                        objectName: "dialogButton" + index
                        text: modelData
                        flat: index !== dialog.spec.buttons.length - 1
                        highlighted: index === dialog.spec.buttons.length - 1
                        // A flat button's blue text on the dialog's grey needs a lighter blue in
                        // the dark (the highlighted one keeps white text on the program's blue).
                        Material.foreground: Appearance.dark
                                             ? Material.color(Material.Blue, Material.Shade300)
                                             : Material.color(Material.Blue, Material.Shade600)
                        // The confirming button waits for a non-empty field.
                        enabled: index !== dialog.spec.confirmButton || field.text.length > 0
                        // Qt 6.4's qmllint does not see the roles DialogButtonBox takes from
                        // QPlatformDialogHelper (they work at run time).
                        DialogButtonBox.buttonRole: DialogButtonBox.ActionRole // qmllint disable type
                        onClicked: {
                            dialog.pressedButton = index
                            dialog.close()
                        }
                    }
                }
            }

            onClosed: {
                delete host.dialogs[dialog.dialogId]
                OverlayService.dialogFinished(dialog.dialogId, dialog.pressedButton,
                                              dialog.spec.hasField ? field.text : "")
                dialog.destroy()
            }
        }
    }

    Drawer {
        id: sheet
        objectName: "bottomSheet"
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        width: host.width
        modal: true
        Overlay.modal: Scrim {}
        interactive: opened
        background: Item {
            // Rounded top corners only: a rounded box with its lower half squared off.
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: sheet.Material.dialogColor
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: parent.height / 2
                color: sheet.Material.dialogColor
            }
        }
        function clearContent() {
            if (sheetBody.content)
                sheetBody.content.destroy()
            sheetBody.content = null
        }
        Item {
            id: sheetBody
            anchors.fill: parent
            property Item content: null
        }
        onClosed: sheet.clearContent()
    }

    Timer {
        id: snackTimer
        onTriggered: {
            OverlayService.snackBarClosed(host.currentId)
            host.showNext()
        }
    }

    Rectangle {
        id: snack
        objectName: "snackBar"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, snackRow.implicitWidth + 32)
        height: Math.max(48, snackRow.implicitHeight + 16)
        radius: 4
        // Material's snack bar: dark on light pages, light on dark ones.
        color: Appearance.dark ? "#E0E0E0" : "#323232"

        Row {
            id: snackRow
            anchors.centerIn: parent
            spacing: 16
            Label {
                id: snackText
                objectName: "snackBarText"
                color: Appearance.dark ? "#212121" : "white"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                width: Math.min(implicitWidth, host.width - 160)
                anchors.verticalCenter: parent.verticalCenter
            }
            Button {
                id: snackAction
                flat: true
                Material.foreground: Appearance.dark ? Material.color(Material.Blue, Material.Shade800)
                                                     : Material.color(Material.Blue, Material.Shade200)
                anchors.verticalCenter: parent.verticalCenter
                onClicked: {
                    snackTimer.stop()
                    OverlayService.triggerSnackBarAction(host.currentId)
                    host.showNext()
                }
            }
        }
    }

    // The busy overlay: transparent, swallowing input, with a dark box around a spinner.
    MouseArea {
        objectName: "busyOverlay"
        anchors.fill: parent
        visible: OverlayService.busy
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: (wheel) => wheel.accepted = true

        Rectangle {
            anchors.centerIn: parent
            width: spinner.implicitWidth + 60
            height: spinner.implicitHeight + 60
            radius: 5
            color: Qt.rgba(0, 0, 0, 0.6)
            BusySpinner {
                id: spinner
                anchors.centerIn: parent
                width: 48
                height: 48
                color: "white"
                running: parent.visible
            }
        }
    }
}
