import QtQuick
import QtQuick.Controls
import QtTest
import Orvane

// The overlay as a user meets it: snack bars, dialogs that wait for input, the bottom sheet and
// the busy overlay that keeps clicks from the screen below.
Item {
    id: root
    width: 900
    height: 650

    Button {
        id: underneath
        objectName: "underneath"
        anchors.centerIn: parent
        width: 200
        height: 60
        text: "below"
        property int clicks: 0
        onClicked: clicks++
    }

    OverlayHost {
        id: host
    }

    Component {
        id: sheetContent
        Rectangle {
            objectName: "sheetContent"
            color: "lightblue"
        }
    }

    SignalSpy {
        id: closedSpy
        target: OverlayService
        signalName: "dialogClosed"
    }

    TestCase {
        name: "OverlayHost"
        when: windowShown

        function findNamed(item, name) {
            if (!item)
                return null
            if (item.objectName === name && item.visible)
                return item
            const children = item.children
            for (let i = 0; i < children.length; ++i) {
                const found = findNamed(children[i], name)
                if (found)
                    return found
            }
            return null
        }
        function overlayItem(name) {
            return findNamed(root.Overlay.overlay, name)
        }
        function cleanup() {
            OverlayService.closeSheet()
            tryVerify(() => overlayItem("overlayDialog") === null && overlayItem("sheetContent") === null, 3000)
            closedSpy.clear()
        }

        function test_snack_bar_shows_the_newest_text() {
            OverlayService.snackBar("导入异常: Exception: 第一个")
            OverlayService.snackBar("登录成功")
            const text = findNamed(host, "snackBarText")
            verify(text !== null)
            compare(text.text, "登录成功")
            compare(OverlayService.lastSnackText, "登录成功")
        }

        function test_dialog_confirms_only_with_text_data() {
            return [
                {tag: "typed", typed: "http://127.0.0.1/a.yaml", expectButton: 1},
                {tag: "empty then cancelled", typed: "", expectButton: 0},
            ]
        }
        function test_dialog_confirms_only_with_text(data) {
            const id = OverlayService.requestDialog({
                title: "URL", hasField: true, fieldLabel: "URL",
                buttons: ["取消", "确认"], confirmButton: 1 })
            let field = null
            tryVerify(() => (field = overlayItem("dialogField")) !== null, 3000)
            let confirm = overlayItem("dialogButton1")
            verify(confirm !== null)
            verify(!confirm.enabled, "confirm must wait for text")
            if (data.typed.length > 0) {
                field.forceActiveFocus()
                field.text = data.typed
                verify(confirm.enabled)
                mouseClick(confirm)
            } else {
                mouseClick(confirm)   // disabled: nothing happens
                wait(100)
                compare(closedSpy.count, 0)
                mouseClick(overlayItem("dialogButton0"))
            }
            tryCompare(closedSpy, "count", 1, 3000)
            compare(closedSpy.signalArguments[0][0], id)
            compare(closedSpy.signalArguments[0][1], data.expectButton)
            compare(closedSpy.signalArguments[0][2], data.typed)
            tryVerify(() => overlayItem("dialogField") === null, 3000)
        }

        function test_message_dialog_shows_its_text_and_buttons() {
            const id = OverlayService.requestDialog({
                title: "确认退出", text: "确定要退出当前账号吗？", buttons: ["取消", "确定"] })
            let text = null
            tryVerify(() => (text = overlayItem("dialogText")) !== null, 3000)
            compare(text.text, "确定要退出当前账号吗？")
            compare(overlayItem("dialogButton0").text, "取消")
            compare(overlayItem("dialogButton1").text, "确定")
            verify(overlayItem("dialogButton1").highlighted, "the last button is emphasised")
            mouseClick(overlayItem("dialogButton1"))
            tryCompare(closedSpy, "count", 1, 3000)
            compare(closedSpy.signalArguments[0][0], id)
            compare(closedSpy.signalArguments[0][1], 1)
        }

        function test_outside_click_closes_only_dismissible_dialogs_data() {
            return [
                {tag: "dismissible", dismissible: true},
                {tag: "modal notice", dismissible: false},
            ]
        }
        function test_outside_click_closes_only_dismissible_dialogs(data) {
            const id = OverlayService.requestDialog({
                title: "新版本", text: "发现新版本可用", buttons: ["稍后", "更新"],
                dismissible: data.dismissible })
            tryVerify(() => overlayItem("dialogText") !== null, 3000)
            wait(300)  // the opening transition
            mouseClick(root, 10, 10)
            keyClick(Qt.Key_Escape)
            if (data.dismissible) {
                tryCompare(closedSpy, "count", 1, 3000)
                compare(closedSpy.signalArguments[0][1], -1)
            } else {
                wait(300)
                compare(closedSpy.count, 0)
                verify(overlayItem("dialogText") !== null)
                mouseClick(overlayItem("dialogButton0"))
                tryCompare(closedSpy, "count", 1, 3000)
                compare(closedSpy.signalArguments[0][1], 0)
            }
            compare(closedSpy.signalArguments[0][0], id)
        }

        function test_bottom_sheet_opens_with_its_content_and_closes() {
            OverlayService.openSheet(sheetContent, 250)
            let content = null
            tryVerify(() => (content = overlayItem("sheetContent")) !== null, 3000)
            tryCompare(content, "height", 250, 3000)
            OverlayService.closeSheet()
            tryVerify(() => overlayItem("sheetContent") === null, 3000)
        }

        function test_busy_overlay_keeps_clicks_from_the_screen() {
            underneath.clicks = 0
            mouseClick(underneath)
            compare(underneath.clicks, 1)
            const token = OverlayService.beginBusy()
            verify(OverlayService.busy)
            mouseClick(underneath)
            compare(underneath.clicks, 1, "a click under the busy overlay reached the screen")
            OverlayService.endBusy(token)
            verify(!OverlayService.busy)
            mouseClick(underneath)
            compare(underneath.clicks, 2)
        }
    }
}
