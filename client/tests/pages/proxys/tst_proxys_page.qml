pragma ComponentBehavior: Bound
import QtQuick
import QtTest
import Orvane
import OrvaneTest

// The proxies screen as a user sees it, over the real core: tabs, rows, choosing a member,
// delay tests, the sort sheet, the test button that follows scrolling, and the empty state.
TestCase {
    id: screenCase
    name: "ProxysPage"

    width: 1000
    height: 700
    visible: true
    when: windowShown

    RouterView {
        id: outlet
        anchors.fill: parent
        depth: 0
    }

    OverlayHost {
        id: overlayHost
    }

    // Opens the proxies screen afresh over the profile `which` and waits for its first load.
    function openScreen(which: string, tabCount: int): Item {
        Fixture.loadProfile(which)
        Router.navigate("/tab/home/")
        tryVerify(() => findChild(outlet.page, "stubPage") !== null, 3000, "home did not show")
        Router.navigate("/tab/proxys/")
        let page = null
        tryVerify(() => {
            page = findChild(outlet.page, "proxysPage")
            return page !== null
        }, 3000, "the proxies screen did not show")
        const state = findChild(page, "pageState")
        tryCompare(state.tabs, "count", tabCount, 5000)
        waitForRendering(page)
        return page
    }

    function item(page: Item, name: string): var {
        const found = findChild(page, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    // The row of `name` in the current tab (rows exist only while they are visible).
    function row(page: Item, name: string): var {
        const list = item(page, "groupPages").currentItem as ListView
        verify(list !== null, "no current tab")
        for (let i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, ListView.Contain)
            const delegate = list.itemAtIndex(i)
            if (delegate && delegate.name === name)
                return delegate
        }
        fail("no row " + name)
        return null
    }

    function rowNames(page: Item): var {
        const list = item(page, "groupPages").currentItem as ListView
        const names = []
        for (let i = 0; i < list.count; ++i) {
            list.positionViewAtIndex(i, ListView.Contain)
            names.push(list.itemAtIndex(i).name)
        }
        list.positionViewAtBeginning()
        return names
    }

    function showTab(page: Item, tabName: string) {
        mouseClick(item(page, "tab_" + tabName))
        const pages = item(page, "groupPages")
        tryVerify(() => pages.currentItem && pages.currentItem.name === tabName, 2000,
                  "tab " + tabName + " did not open: " + pages.currentIndex + " "
                  + (pages.currentItem ? pages.currentItem.name : "none"))
        waitForRendering(pages)
    }

    function runGroupTest(page: Item) {
        mouseClick(item(page, "testDelayButton"))
        tryCompare(OverlayService, "busy", true, 2000)
        tryCompare(OverlayService, "busy", false, 20000)
    }

    function test_a_no_selector_group_shows_the_empty_state() {
        const page = openScreen("none", 0)
        const empty = item(page, "emptyText")
        verify(empty.visible)
        compare(empty.text, "暂无可选代理节点")
        verify(findChild(page, "tabStrip") === null)
        mouseClick(item(page, "testDelayButton"))
        wait(100)
        verify(!OverlayService.busy, "nothing to test without groups")
    }

    function test_b_tabs_and_rows() {
        const page = openScreen("groups", 3)
        verify(!item(page, "emptyText").visible)
        const auto = item(page, "tab_Auto")
        compare(item(auto, "tabNow").text, Fixture.coreNow("Auto"))
        verify(item(page, "tab_Proxy").checked, "the first tab is current")
        const hk = row(page, "香港 01")
        compare(hk.subTitle, "Http")
        compare(hk.delayText, "")
        compare(row(page, "DIRECT").subTitle, "")
        verify(row(page, "自动选择").subTitle.startsWith("URLTest ["))
    }

    function test_c_clicking_a_row_selects_it() {
        const page = openScreen("groups", 3)
        showTab(page, "Auto")
        const other = Fixture.coreNow("Auto") === "香港 01" ? "日本 02" : "香港 01"
        verify(!row(page, other).highlighted)
        mouseClick(row(page, other))
        tryVerify(() => row(page, other).highlighted, 5000, "the chosen row is highlighted")
        compare(Fixture.coreNow("Auto"), other)
        compare(item(item(page, "tab_Auto"), "tabNow").text, other)
    }

    function test_d_group_test_fills_every_row() {
        const page = openScreen("groups", 3)
        runGroupTest(page)
        const expected = {"香港 01": "good", "新加坡 05": "good", "日本 02": "fair",
                          "美国 03": "poor", "失联 04": "failed"}
        for (const name in expected) {
            const r = row(page, name)
            compare(r.delayLevel, expected[name], name)
            if (name === "失联 04")
                compare(r.delayText, "超时")
            else
                verify(/^[0-9]+ms$/.test(r.delayText), name + ": " + r.delayText)
        }
        compare(item(row(page, "失联 04"), "rowDelay").color, Qt.color("#9E9E9E"))
        compare(row(page, "DIRECT").delayText, "")
    }

    function test_e_one_member_test() {
        const page = openScreen("groups", 3)
        const slow = row(page, "美国 03")
        mouseClick(item(slow, "rowTest"))
        tryCompare(slow, "delayText", "...", 2000)
        verify(!item(slow, "rowTest").enabled, "one test at a time per member")
        tryVerify(() => /^[0-9]+ms$/.test(row(page, "美国 03").delayText), 10000)
        verify(!OverlayService.busy, "a single test does not block the screen")
    }

    function test_f_sort_sheet() {
        const page = openScreen("groups", 3)
        const before = rowNames(page)
        mouseClick(item(page, "sortButton"))
        const sheet = item(overlayHost, "bottomSheet")
        tryCompare(sheet, "opened", true, 2000)
        // The sheet's rows live in the popup's own item, outside the host's children.
        const byName = item(sheet.contentItem, "sort_1")
        compare(byName.text, "名称")
        verify(item(sheet.contentItem, "sort_0").indicator.checked, "默认 is the current order")
        mouseClick(byName)
        // Closed and gone: while it slides out its shade still takes the clicks.
        tryCompare(sheet, "visible", false, 2000)
        const sorted = before.slice().sort((a, b) => a < b ? -1 : (a > b ? 1 : 0))
        compare(rowNames(page), sorted)
        // Every tab follows the order at once.
        showTab(page, "Auto")
        compare(rowNames(page), ["日本 02", "香港 01"].sort())
        // The next visit starts with the core's order again.
        const again = openScreen("groups", 3)
        compare(rowNames(again), before)
    }

    function test_g_scrolling_hides_and_shows_the_test_button() {
        const page = openScreen("groups", 3)
        showTab(page, "Long")
        const list = item(page, "groupPages").currentItem as ListView
        const button = item(page, "testDelayButton")
        verify(button.visible)
        list.contentY = 400
        tryCompare(button, "visible", false, 1000)
        list.contentY = 100
        tryCompare(button, "visible", true, 1000)
    }

    // The picture for the README and reviews: tabs, coloured delays and the sort sheet.
    function test_z_screenshot() {
        const path = Fixture.screenshotPath()
        if (path.length === 0)
            skip("no picture wanted in this run")
        const page = openScreen("groups", 3)
        runGroupTest(page)
        mouseClick(item(page, "sortButton"))
        tryCompare(item(overlayHost, "bottomSheet"), "opened", true, 2000)
        wait(400)  // the sheet's slide-in
        waitForRendering(screenCase)
        grabImage(screenCase).save(path)
        verify(Fixture.fileExists(path), "the picture was not saved to " + path)
        keyClick(Qt.Key_Escape)
    }
}
