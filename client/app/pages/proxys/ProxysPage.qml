pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// "/tab/proxys/": the selector groups as tabs in the title bar, each group's members as a list
// (rows are created only while visible), choosing a member, delay tests and the row order.
Page {
    id: page
    objectName: "proxysPage"
    title: qsTr("代理")

    ProxysPageState {
        id: pageState
        objectName: "pageState"
    }

    readonly property int currentIndex: selection.currentIndex

    header: SysAppBar {
        title: qsTr("代理")
        titleComponent: pageState.tabs.count > 0 ? tabStrip : null

        ToolButton {
            id: sortButton
            objectName: "sortButton"
            text: qsTr("排序")
            display: AbstractButton.IconOnly
            ToolTip.visible: sortButton.hovered
            ToolTip.text: qsTr("排序")
            Accessible.name: qsTr("排序")
            Accessible.role: Accessible.Button
            // The sort mark: three bars, each shorter than the one above.
            contentItem: Item {
                implicitWidth: 18
                implicitHeight: 18
                Column {
                    anchors.centerIn: parent
                    spacing: 3
                    Repeater {
                        model: [18, 12, 6]
                        delegate: Rectangle {
                            required property int modelData
                            width: modelData
                            height: 2
                            color: sortButton.Material.foreground
                        }
                    }
                }
            }
            onClicked: pageState.sortAction(sortSheet)
        }
    }

    // The tab strip: a sideways list, so with dozens of groups only the tabs in view exist. Each
    // tab names its group and, below, the member the group uses now.
    Component {
        id: tabStrip

        ListView {
            id: tabs
            objectName: "tabStrip"
            orientation: ListView.Horizontal
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: pageState.tabs
            currentIndex: selection.currentIndex
            Accessible.role: Accessible.PageTabList
            Accessible.name: qsTr("代理组")
            ScrollBar.horizontal: ScrollBar {
                height: 4
                policy: ScrollBar.AsNeeded
            }

            delegate: TabButton {
                id: tab
                required property string name
                required property string now
                required property int index
                objectName: "tab_" + tab.name
                height: ListView.view.height
                width: Math.max(96, Math.max(nameWidth.width, nowWidth.width) + 32)
                text: tab.name
                checkable: false
                checked: tab.index === selection.currentIndex
                onClicked: selection.currentIndex = tab.index
                Accessible.role: Accessible.PageTab
                Accessible.name: tab.name
                Accessible.description: tab.now.length > 0 ? qsTr("当前: %1").arg(tab.now) : ""
                ToolTip.visible: tab.hovered && tab.now.length > 0
                ToolTip.text: qsTr("当前: %1").arg(tab.now)
                ToolTip.delay: 500
                TextMetrics {
                    id: nameWidth
                    text: tab.name
                    font.pixelSize: 14
                }
                TextMetrics {
                    id: nowWidth
                    text: tab.now
                    font.pixelSize: 11
                }
                contentItem: Column {
                    spacing: 0
                    Label {
                        width: parent.width
                        text: tab.name
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        // Not bold: a bold face of a CJK font is a second font file of tens of
                        // megabytes; the accent colour and the underline mark the current tab.
                        color: tab.checked ? tab.Material.accentColor : tab.Material.foreground
                    }
                    Label {
                        objectName: "tabNow"
                        width: parent.width
                        text: tab.now
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        font.pixelSize: 11
                        color: Appearance.muted
                    }
                }
                // The current tab's underline.
                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 2
                    visible: tab.checked
                    color: tab.Material.accentColor
                }
            }
        }
    }

    // Keeps the current tab when the strip is rebuilt (the title shows it only with groups).
    QtObject {
        id: selection
        property int currentIndex: 0
    }

    Connections {
        target: pageState.tabs
        function onCountChanged() {
            if (selection.currentIndex >= pageState.tabs.count)
                selection.currentIndex = Math.max(0, pageState.tabs.count - 1)
        }
    }

    ListView {
        id: pages
        objectName: "groupPages"
        anchors.fill: parent
        visible: pageState.tabs.count > 0
        orientation: ListView.Horizontal
        // Tabs switch the pages; only the current page and its visible rows exist.
        interactive: false
        snapMode: ListView.SnapOneItem
        highlightRangeMode: ListView.StrictlyEnforceRange
        highlightMoveDuration: 0
        cacheBuffer: 0
        currentIndex: selection.currentIndex
        model: pageState.tabs
        onCurrentItemChanged: {
            const list = pages.currentItem as ListView
            if (list)
                pageState.scrollListener(list.contentY)
        }

        delegate: LiveListView {
            id: members
            required property string name
            required property var rows
            required property int index

            objectName: "members_" + members.name
            width: pages.width
            height: pages.height
            clip: true
            model: members.rows
            boundsBehavior: Flickable.StopAtBounds
            Accessible.name: members.name
            ScrollBar.vertical: ScrollBar {}
            onContentYChanged: {
                if (members.ListView.isCurrentItem)
                    pageState.scrollListener(members.contentY)
            }

            delegate: ProxyRowDelegate {
                id: member
                width: members.width
                onChosen: pageState.select(members.name, member.name)
                onTestRequested: pageState.testMember(member.name)
            }
        }
    }

    Label {
        objectName: "emptyText"
        anchors.centerIn: parent
        visible: pageState.tabs.count === 0
        text: qsTr("暂无可选代理节点")
        color: Appearance.muted
    }

    RoundButton {
        id: testButton
        objectName: "testDelayButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        width: 56
        height: 56
        visible: pageState.testButtonShown
        highlighted: true
        text: qsTr("测延迟")
        display: AbstractButton.IconOnly
        ToolTip.visible: testButton.hovered
        ToolTip.text: qsTr("测延迟")
        Accessible.name: qsTr("测延迟")
        Accessible.role: Accessible.Button
        contentItem: Item {
            FlashIcon {
                anchors.centerIn: parent
                width: 22
                height: 22
                color: "white"
            }
        }
        onClicked: pageState.testDelay(selection.currentIndex)
    }

    // The sort sheet: the three orders, the current one marked; a choice closes it.
    Component {
        id: sortSheet

        Column {
            objectName: "sortSheet"
            Repeater {
                model: pageState.sortNames
                delegate: ItemDelegate {
                    id: choice
                    required property string modelData
                    required property int index
                    objectName: "sort_" + choice.index
                    width: parent ? parent.width : 0
                    height: 50
                    text: choice.modelData
                    Accessible.name: choice.modelData
                    onClicked: pageState.sort(choice.index)
                    indicator: RadioButton {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        checked: pageState.sortType === choice.index
                        Accessible.name: choice.modelData
                        onClicked: pageState.sort(choice.index)
                    }
                }
            }
        }
    }
}
