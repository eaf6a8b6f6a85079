pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtTest
import Orvane
import OrvaneTest

// The frame both screen test files share: the window's content as the program has it (the
// router's outlet with the overlay on top) and the steps a user takes on an account screen.
TestCase {
    id: screenCase

    width: 900
    height: 650
    // A test case is hidden by default; here it carries the screen, which must show to take
    // clicks and keys.
    visible: true
    when: windowShown

    // The paths the router went to and the snack bars asked for (texts and durations in ms)
    // since the screen opened.
    property var visited: []
    property var snacks: []
    property var snackDurations: []
    readonly property alias view: outlet
    readonly property alias overlay: overlayHost

    RouterView {
        id: outlet
        anchors.fill: parent
        depth: 0
    }

    OverlayHost {
        id: overlayHost
    }

    Connections {
        target: Router
        function onNavigated() {
            screenCase.visited.push(Router.currentPath)
        }
    }

    Connections {
        target: OverlayService
        function onSnackBarRequested(id: int, text: string, actionText: string, durationMs: int) {
            screenCase.snacks.push(text)
            screenCase.snackDurations.push(durationMs)
        }
    }

    // Opens `path` afresh (through a different page, so no state of an earlier test survives)
    // with the account service back at its defaults, and waits until `pageName` shows.
    function openScreen(path: string, pageName: string): Item {
        // A request that an earlier (failed) test left running must not land on this screen.
        const earlier = outlet.page ? findChild(outlet.page, "pageState") : null
        if (earlier !== null)
            tryCompare(earlier, "busy", false, 5000)
        AccountService.reset()
        Router.navigate("/")
        tryVerify(() => outlet.page !== null && outlet.page.objectName === "stubPage", 3000,
                  "the start page did not show")
        Router.navigate(path)
        tryVerify(() => outlet.page !== null && outlet.page.objectName === pageName, 3000,
                  pageName + " did not show")
        waitForRendering(outlet.page)
        visited = []
        snacks = []
        snackDurations = []
        return outlet.page
    }

    // Untyped: a test reads each control's own properties (text, echoMode, icon ...).
    function item(name: string): var {
        const found = findChild(outlet.page, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    // Untyped: the login and registration states share no type QML can name.
    function pageState(): var {
        const state = findChild(outlet.page, "pageState")
        verify(state !== null, "the page has no state object")
        return state
    }

    // The message under a field, empty when none shows.
    function errorOf(label: string): string {
        const message = item(label + "-error") as Label
        return message.visible ? message.text : ""
    }

    // Types `text` into the field as a user would: click into it, clear it, press the keys.
    // Text the test keyboard cannot type (outside printable ASCII) is pasted in one go.
    function enter(label: string, text: string) {
        const field = item(label) as TextField
        mouseClick(field)
        verify(field.activeFocus, label + " did not take the focus")
        field.selectAll()
        keyClick(Qt.Key_Backspace)
        if (/^[\x20-\x7e]*$/.test(text)) {
            for (const ch of text)
                keyClick(ch)
        } else {
            field.insert(0, text)
        }
        compare(field.text, text, "typed into " + label)
    }

    function press(name: string) {
        mouseClick(item(name))
    }

    // The one snack bar since the screen opened: asked for once, for 4 seconds, and showing
    // with `text`.
    function verifySnackBar(text: string) {
        tryVerify(() => screenCase.snacks.length > 0, 5000, "no snack bar")
        compare(snacks, [text])
        compare(snackDurations, [4000])
        verify(findChild(overlayHost, "snackBar").visible, "the snack bar does not show")
        compare(findChild(overlayHost, "snackBarText").text, text)
    }

    // The button is usable and shows `label`; the progress circle is gone.
    function verifyIdle(label: string) {
        const button = item("mainButton") as Button
        tryCompare(pageState(), "busy", false, 5000)
        verify(button.enabled, "the main button stays disabled")
        compare(button.text, label)
        verify(!item("busyIndicator").visible, "the progress circle stays")
    }

    // While a request runs: the button cannot be pressed and shows only the progress circle.
    function verifyBusy() {
        const button = item("mainButton") as Button
        verify(pageState().busy, "the busy flag is not set")
        verify(!button.enabled, "the main button can still be pressed")
        compare(button.text, "")
        verify(item("busyIndicator").visible, "no progress circle")
    }
}
