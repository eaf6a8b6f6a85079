pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtTest
import Orvane
import OrvaneTest

// The log screen: lines with their time and coloured level, the level sheet (a new level
// reopens the stream, the same one does not, the lines stay), "清理", the search, and following
// that pauses while the user looks at older lines.
TestCase {
    id: screen
    name: "LogsPage"

    width: 1000
    height: 700
    visible: true
    when: windowShown

    Loader {
        id: loader
        anchors.fill: parent
        active: false
        source: "qrc:/Orvane/app/pages/logs/LogsPage.qml"
    }

    OverlayHost {}

    function page(): Item {
        return loader.item as Item
    }

    function item(name: string): var {
        const found = findChild(page(), name)
        verify(found !== null, "no item named " + name)
        return found
    }

    function list(): ListView {
        return item("logList") as ListView
    }

    // A fresh screen over an empty buffer.
    function openScreen() {
        loader.active = false
        loader.active = true
        tryVerify(() => page() !== null, 3000, "the screen did not load")
        tryVerify(() => LogServer.levels.length > 0, 5000, "the log stream did not connect")
        item("pageState").clear()
        compare(list().count, 0)
        waitForRendering(page())
    }

    function sendLines(count: int, level: string, prefix: string) {
        for (let i = 0; i < count; ++i)
            LogServer.send(level, prefix + " " + i)
    }

    function rowsOnScreen(): var {
        const shown = []
        const items = list().contentItem.children
        for (let i = 0; i < items.length; ++i) {
            if (items[i].lineText !== undefined && items[i].visible)
                shown.push(items[i])
        }
        return shown.sort((a, b) => a.y - b.y)
    }

    function cleanup() {
        loader.active = false
    }

    function test_linesShowTimeAndColouredLevel() {
        openScreen()
        LogServer.send("debug", "dns: lookup localhost")
        LogServer.send("info", "[TCP] 127.0.0.1:50000 --> example.com:443 match Match using DIRECT")
        LogServer.send("warning", "dial 香港 01 failed, retrying")
        LogServer.send("error", "<b>not bold</b> proxy 日本 02: connection refused")
        tryCompare(list(), "count", 4, 3000)
        waitForRendering(list())
        const rows = rowsOnScreen()
        compare(rows.length, 4)
        const pattern = /^\[\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}\] \[([A-Z]+)\] (.*)$/
        const expected = [["DEBUG", "dns: lookup localhost"],
                          ["INFO", "[TCP] 127.0.0.1:50000 --> example.com:443 match Match using DIRECT"],
                          ["WARNING", "dial 香港 01 failed, retrying"],
                          ["ERROR", "<b>not bold</b> proxy 日本 02: connection refused"]]
        const colours = ["#757575", "#1e88e5", "#ffa000", "#e53935"]
        for (let i = 0; i < 4; ++i) {
            const match = pattern.exec(rows[i].lineText)
            verify(match !== null, rows[i].lineText)
            compare(match[1], expected[i][0])
            compare(match[2], expected[i][1])
            const tag = findChild(rows[i], "levelTag") as Rectangle
            compare(tag.color.toString(), colours[i])
            // The whole line is one plain text: a selection copies the time and level too.
            const line = rows[i] as TextEdit
            compare(line.objectName, "logLine")
            compare(line.textFormat, TextEdit.PlainText)
            line.selectAll()
            compare(line.selectedText, rows[i].lineText)
            line.deselect()
            // The tag sits behind the level's letters.
            const levelStart = rows[i].lineText.indexOf("[" + expected[i][0] + "]")
            const start = line.positionToRectangle(levelStart)
            const end = line.positionToRectangle(levelStart + expected[i][0].length + 2)
            verify(Math.abs(tag.x - start.x) <= 3, tag.x + " vs " + start.x)
            verify(Math.abs(tag.x + tag.width - end.x) <= 3, (tag.x + tag.width) + " vs " + end.x)
        }
        // A mouse selection across the start of a line takes its time along.
        const first = rows[0] as TextEdit
        mouseDrag(first, 2, first.height / 2, first.width / 2, 0)
        verify(first.selectedText.startsWith("[20"), first.selectedText)
        first.deselect()
        waitForRendering(loader)
        grabImage(loader).save(LogServer.screenshotDir + "/logs.png")
    }

    function sheet(): Drawer {
        return item("levelSheet") as Drawer
    }

    function openSheet(): Item {
        mouseClick(item("levelButton"))
        tryCompare(sheet(), "opened", true, 3000)
        compare(sheet().height, 250)
        return sheet().contentItem
    }

    function test_levelSheetReopensTheStreamOnlyForANewLevel() {
        openScreen()
        sendLines(3, "info", "kept")
        tryCompare(list(), "count", 3, 3000)
        const connections = LogServer.levels.length
        compare(LogServer.levels[connections - 1], "info")

        let content = openSheet()
        const rows = ["DEBUG", "INFO", "WARNING", "ERROR", "SILENT"]
        for (const level of rows) {
            const row = findChild(content, "level_" + level.toLowerCase()) as ItemDelegate
            verify(row !== null, level)
            compare(row.text, level)
        }
        verify((findChild(content, "radio_info") as RadioButton).checked)
        mouseClick(findChild(content, "level_warning") as Item)
        tryCompare(sheet(), "visible", false, 3000)
        tryVerify(() => LogServer.levels.length === connections + 1, 3000, "the stream was not reopened")
        compare(LogServer.levels[connections], "warning")
        compare(list().count, 3, "the lines already shown stay")

        // The same level again: the stream stays as it is.
        content = openSheet()
        verify((findChild(content, "radio_warning") as RadioButton).checked)
        mouseClick(findChild(content, "radio_warning") as Item)
        tryCompare(sheet(), "visible", false, 3000)
        wait(300)
        compare(LogServer.levels.length, connections + 1)

        LogServer.send("warning", "after the change")
        tryCompare(list(), "count", 4, 3000)
    }

    function test_clearEmptiesTheListAndNewLinesStartAfresh() {
        openScreen()
        sendLines(5, "info", "old")
        tryCompare(list(), "count", 5, 3000)
        const clear = item("clearButton") as RoundButton
        compare(clear.ToolTip.text, "清理")
        mouseClick(clear)
        compare(list().count, 0)
        LogServer.send("error", "fresh")
        tryCompare(list(), "count", 1, 3000)
    }

    function test_searchNarrowsTheLines() {
        openScreen()
        LogServer.send("info", "alpha one")
        LogServer.send("error", "beta two")
        LogServer.send("info", "ALPHA three")
        tryCompare(list(), "count", 3, 3000)
        const search = item("searchField") as TextField
        search.text = "alpha"
        compare(list().count, 2)
        LogServer.send("info", "gamma")
        LogServer.send("info", "alpha four")
        tryCompare(list(), "count", 3, 3000)
        search.text = ""
        compare(list().count, 5)
    }

    function test_followingPausesWhileScrolledUp() {
        openScreen()
        sendLines(120, "info", "line")
        tryCompare(list(), "count", 120, 5000)
        tryVerify(() => list().atYEnd, 3000, "the list did not follow to the end")
        wait(500)  // the follow scroll has settled
        const follow = item("followButton") as Button
        verify(!follow.visible)

        // The user turns the wheel towards the older lines.
        for (let i = 0; i < 5; ++i)
            mouseWheel(list(), list().width / 2, list().height / 2, 0, 120)
        tryVerify(() => follow.visible, 3000, "following did not pause")
        tryVerify(() => !list().moving, 5000)
        verify(!list().atYEnd)
        verify((item("clearButton") as RoundButton).visible, "scrolling up shows the clear button")
        const y = list().contentY
        sendLines(5, "info", "more")
        tryCompare(list(), "count", 125, 3000)
        wait(400)
        compare(list().contentY, y, "the view stayed where the user put it")

        mouseClick(follow)
        tryVerify(() => list().atYEnd, 3000)
        verify(!follow.visible)
        sendLines(5, "info", "followed")
        tryCompare(list(), "count", 130, 3000)
        tryVerify(() => list().atYEnd, 3000, "following resumed")
    }
}
