pragma ComponentBehavior: Bound
import QtQuick
import Orvane

// An outlet of the router: shows the page at `depth` of the current path, and builds it anew only
// when that page's key changes (so a frame keeps its state while its child page changes).
Item {
    id: view

    property int depth: 0
    // An inactive outlet shows nothing (the main window's pages other than the current one).
    property bool active: true
    property string loadedKey
    readonly property Item page: loader.item as Item

    // Later too: the page of the new entry is navigated to right after it becomes active.
    onActiveChanged: later.restart()

    function refresh() {
        const key = view.active ? Router.pageKey(view.depth) : ""
        if (key === view.loadedKey)
            return
        view.loadedKey = key
        loader.source = key.length > 0 ? Router.pageSource(view.depth) : ""
    }

    Component.onCompleted: refresh()

    Connections {
        target: Router
        // Later, not now: the page that navigated may still be running the code that asked.
        function onNavigated() { later.restart() }
    }

    // Once per burst of navigations, after the code that navigated has returned.
    Timer {
        id: later
        interval: 0
        onTriggered: view.refresh()
    }

    Loader {
        id: loader
        anchors.fill: parent
        onStatusChanged: if (status === Loader.Error) console.warn("页面加载失败:", source)
    }
}
