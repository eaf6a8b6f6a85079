import QtQuick
import QtQuick.Controls
import QtTest
import Orvane

// The frameless window as a user handles it: minimise, maximise and restore from the title bar
// or by a double click on it, and resizing from an edge or a corner down to the minimum size.
Item {
    id: root

    Window {
        id: win
        width: 900
        height: 650
        minimumWidth: 460
        minimumHeight: 600
        flags: Qt.Window | Qt.FramelessWindowHint
        visible: true

        Page {
            anchors.fill: parent
            header: SysAppBar {
                id: bar
                title: "测试"
                automaticallyImplyLeading: false
            }
        }
        WindowFrame {
            id: frame
            window: win
        }
        WindowEdges {
            frame: frame
        }
    }

    TestCase {
        name: "WindowChrome"
        when: windowShown

        function findNamed(item, name) {
            if (!item)
                return null
            if (item.objectName === name && item.visible)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findNamed(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function init() {
            win.showNormal()
            tryCompare(win, "visibility", Window.Windowed)
            win.width = 900
            win.height = 650
            tryCompare(frame, "maximized", false)
            // The scene follows the window's new size a little later.
            tryCompare(win.contentItem, "width", 900)
            tryCompare(win.contentItem, "height", 650)
        }

        function test_captionButtonsHaveNamesAndRoles() {
            const expected = {minimizeButton: "最小化", maximizeButton: "最大化", closeButton: "关闭"}
            for (const name in expected) {
                const button = findNamed(win.contentItem, name)
                verify(button, name)
                compare(button.Accessible.name, expected[name])
                compare(button.Accessible.role, Accessible.Button)
                verify(button.width > 0 && button.height > 0, name)
            }
        }

        function test_maximiseButtonMaximisesAndRestores() {
            const button = findNamed(win.contentItem, "maximizeButton")
            mouseClick(button)
            tryCompare(win, "visibility", Window.Maximized)
            tryCompare(frame, "maximized", true)
            compare(button.Accessible.name, "还原")
            mouseClick(button)
            tryCompare(win, "visibility", Window.Windowed)
            compare(button.Accessible.name, "最大化")
        }

        function test_doubleClickOnTheBarMaximisesAndRestores() {
            // On the title, away from every button.
            mouseDoubleClickSequence(bar, 200, bar.height / 2)
            tryCompare(win, "visibility", Window.Maximized)
            mouseDoubleClickSequence(bar, 200, bar.height / 2)
            tryCompare(win, "visibility", Window.Windowed)
        }

        function test_minimiseButtonMinimises() {
            mouseClick(findNamed(win.contentItem, "minimizeButton"))
            tryCompare(win, "visibility", Window.Minimized)
        }

        function test_cornerResizesDownToTheMinimumSize() {
            const content = win.contentItem
            // The bottom-right corner grip, dragged far inwards.
            mousePress(content, 895, 645)
            mouseMove(content, 880, 630, -1, Qt.LeftButton)
            mouseMove(content, 700, 620, -1, Qt.LeftButton)
            compare(win.width, 900 - 195)
            compare(win.height, 650 - 25)
            mouseMove(content, 100, 100, -1, Qt.LeftButton)
            mouseRelease(content, 100, 100)
            compare(win.width, 460)
            compare(win.height, 600)
            // Released: moving on changes nothing.
            mouseMove(content, 300, 300)
            compare(win.width, 460)
        }

        function test_rightEdgeWidensTheWindow() {
            const content = win.contentItem
            mousePress(content, 897, 300)
            mouseMove(content, 920, 300, -1, Qt.LeftButton)
            mouseMove(content, 947, 300, -1, Qt.LeftButton)
            mouseRelease(content, 947, 300)
            compare(win.width, 950)
            compare(win.height, 650)
        }

        function test_noResizeWhileMaximised() {
            win.showMaximized()
            tryCompare(frame, "maximized", true)
            verify(!findNamed(win.contentItem, "resizeGrip" + (Qt.BottomEdge | Qt.RightEdge)))
        }
    }
}
