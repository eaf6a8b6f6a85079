pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtTest
import Orvane
import OrvaneTest

// The connections screen over the real core: curl's connections through the mixed port show up
// with host, chain, rule and curl's path as the process; "断开连接" in the dialog ends one curl;
// "断开所有连接" ends them all and empties the table.
TestCase {
    id: screen
    name: "ConnectionsPage"

    width: 1280
    height: 760
    visible: true
    when: windowShown

    Loader {
        id: loader
        anchors.fill: parent
        active: false
        source: "qrc:/Orvane/app/pages/connections/ConnectionsPage.qml"
    }

    OverlayHost {}

    function page(): Item {
        return loader.item as Item
    }

    function table(): ListView {
        return findChild(page(), "connectionsTable") as ListView
    }

    // The rows on screen (pooled delegates are hidden).
    function rows(): var {
        const shown = []
        const items = table().contentItem.children
        for (let i = 0; i < items.length; ++i) {
            if (items[i].objectName === "connectionRow" && items[i].visible)
                shown.push(items[i])
        }
        return shown.sort((a, b) => a.y - b.y)
    }

    // A fresh screen with no curl running and no connection left from an earlier test.
    function openScreen() {
        Traffic.stopClients()
        loader.active = false
        loader.active = true
        tryVerify(() => page() !== null, 3000, "the screen did not load")
        tryCompare(table(), "count", 0, 10000)
    }

    function saveScreenshot(name: string) {
        waitForRendering(loader)
        const picture = grabImage(loader)
        picture.save(Traffic.screenshotDir + "/" + name)
    }

    function cleanup() {
        Traffic.stopClients()
        loader.active = false
    }

    function test_rowsShowHostChainAndRule() {
        openScreen()
        Traffic.startClient("/first")
        Traffic.startClient("/second")
        tryCompare(table(), "count", 2, 10000)

        const bar = (page() as Page).header as SysAppBar
        verify(bar.title.startsWith("连接(总量: 上传 "), bar.title)
        verify(table().contentWidth >= 1500)
        const header = findChild(page(), "tableHeader") as Item
        verify(header.visible)
        compare(header.width, table().contentWidth)
        compare((table().ScrollBar.vertical as ScrollBar).policy, ScrollBar.AlwaysOn)
        compare((table().ScrollBar.horizontal as ScrollBar).policy, ScrollBar.AlwaysOn)

        tryVerify(() => rows().length === 2, 3000)
        for (const row of rows()) {
            compare(row.host, "localhost")
            compare(row.network, "TCP")
            compare(row.chains, "DIRECT / 节点选择")
            verify(row.rule.indexOf("localhost") >= 0, row.rule)
            compare(row.time, "几秒前")
        }
        // The core finds the program behind each connection while the screen reads them.
        verify(Traffic.curlPath.length > 0)
        tryVerify(() => rows().every(row => row.process === Traffic.curlPath), 5000,
                  "the process column does not show curl")
        // The origin drips 640 bytes a second into each connection.
        tryVerify(() => rows().every(row => row.speed.startsWith("↓ ")), 10000,
                  "no download rate showed")
        saveScreenshot("connections.png")

        // The filter in the title bar narrows the rows, and the close-all button says so.
        const filter = findChild(page(), "filterField") as TextField
        const closeAll = findChild(page(), "closeAllButton") as RoundButton
        filter.text = "no-such-host"
        compare(table().count, 0)
        verify(closeAll.ToolTip.text !== "断开所有连接")
        filter.text = "节点选择"
        compare(table().count, 2)
        filter.text = ""
        compare(closeAll.ToolTip.text, "断开所有连接")
    }

    function test_detailDialogClosesItsConnection() {
        openScreen()
        Traffic.startClient("/detail")
        tryCompare(table(), "count", 1, 10000)
        tryVerify(() => rows().length === 1, 3000)
        tryVerify(() => rows()[0].speed !== "-", 10000)
        mouseClick(rows()[0])

        const dialog = findChild(page(), "detailDialog") as Dialog
        tryCompare(dialog, "opened", true, 3000)
        compare(dialog.title, "连接信息")
        const status = findChild(dialog.contentItem, "detailStatus") as Label
        compare(status.text, "连接中")
        saveScreenshot("connection-detail.png")

        mouseClick(findChild(dialog.footer, "detailClose") as Item)
        tryCompare(dialog, "visible", false, 3000)
        tryCompare(Traffic, "runningClients", 0, 10000)
        tryCompare(table(), "count", 0, 10000)
    }

    function test_closeAllEmptiesTheTable() {
        openScreen()
        Traffic.startClient("/a")
        Traffic.startClient("/b")
        Traffic.startClient("/c")
        tryCompare(table(), "count", 3, 10000)
        const button = findChild(page(), "closeAllButton") as RoundButton
        compare(button.ToolTip.text, "断开所有连接")
        verify(button.visible)
        mouseClick(button)
        tryCompare(Traffic, "runningClients", 0, 10000)
        tryCompare(table(), "count", 0, 10000)
    }
}
