pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// "/tab/logs/": the core's log lines, newest at the bottom, followed as they come while the view
// is at the end; a search narrows them, the sheet "日志等级" changes the level.
Page {
    id: page
    objectName: "logsPage"
    title: qsTr("日志")

    function levelColor(level: string): color {
        switch (level) {
        case "debug": return Appearance.muted
        case "info": return Appearance.info
        case "warning": return Appearance.warning
        case "error": return Appearance.error
        default: return "#9E9E9E"
        }
    }

    // Set while the page itself moves the list, so that only the user's own scrolling (drag,
    // flick, wheel, scroll bar) counts as scrolling.
    property bool autoScrolling: false

    // The list's end, whatever the heights of the rows that are not built yet.
    function scrollToEnd() {
        followAnimation.stop()
        page.autoScrolling = true
        list.positionViewAtEnd()
        page.autoScrolling = false
    }

    LogsPageState {
        id: state
        objectName: "pageState"
        onLinesChanged: {
            if (state.following)
                followLater.restart()
        }
    }

    header: SysAppBar {
        title: qsTr("日志")

        TextField {
            id: searchField
            objectName: "searchField"
            width: 220
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            placeholderText: qsTr("搜索日志")
            placeholderTextColor: Appearance.muted
            Accessible.name: qsTr("搜索日志")
            selectByMouse: true
            onTextChanged: state.search = searchField.text
        }
        ToolButton {
            id: levelButton
            objectName: "levelButton"
            text: "\u21C5"
            font.pixelSize: 20
            ToolTip.visible: levelButton.hovered
            ToolTip.text: qsTr("日志等级")
            Accessible.name: qsTr("日志等级")
            onClicked: levelSheet.open()
        }
    }

    // After the frame that lays out the new line: an eased 300 ms scroll to the end.
    Timer {
        id: followLater
        interval: 0
        onTriggered: {
            if (!state.following || !page.visible)
                return
            page.autoScrolling = true
            list.forceLayout()
            page.autoScrolling = false
            const end = Math.max(list.originY, list.originY + list.contentHeight - list.height)
            if (end <= list.contentY) {
                page.scrollToEnd()
                return
            }
            followAnimation.from = list.contentY
            followAnimation.to = end
            followAnimation.restart()
        }
    }

    // Once the first rows are laid out: the end of the list.
    Timer {
        id: firstFrame
        interval: 0
        onTriggered: page.scrollToEnd()
    }

    NumberAnimation {
        id: followAnimation
        target: list
        property: "contentY"
        duration: 300
        easing.type: Easing.OutCubic
        // Rows further down may have been taller than estimated: land exactly on the end.
        onFinished: if (state.following) page.scrollToEnd()
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: 12
        radius: 8
        color: Appearance.panel
        clip: true

        LiveListView {
            id: list
            objectName: "logList"
            anchors.fill: parent
            anchors.margins: 8
            model: state.model
            spacing: 2
            boundsBehavior: Flickable.StopAtBounds

            Component.onCompleted: firstFrame.start()

            onContentYChanged: {
                if (!followAnimation.running && !page.autoScrolling)
                    state.userScrolled(list.contentY, list.atYEnd)
            }

            // One selectable text per line, time and level included, so a copied line keeps
            // them; the level's tag is drawn behind its letters.
            delegate: TextEdit {
                id: line
                required property string lineTime
                required property string level
                required property string payload
                required property string lineText

                objectName: "logLine"
                width: ListView.view.width - scrollBar.width
                text: line.lineText
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: page.Material.foreground
                selectionColor: page.Material.accent
                selectedTextColor: "white"
                Accessible.name: line.lineText

                FontMetrics {
                    id: metrics
                    font: line.font
                }

                Rectangle {
                    objectName: "levelTag"
                    z: -1
                    // "[" time "] " comes first; the tag covers "[LEVEL]".
                    x: metrics.advanceWidth("[" + line.lineTime + "] ") - 2
                    y: 0
                    width: metrics.advanceWidth("[" + line.level.toUpperCase() + "]") + 4
                    height: metrics.height
                    radius: 3
                    color: page.levelColor(line.level)
                    opacity: 0.3
                }
            }

            ScrollBar.vertical: ScrollBar {
                id: scrollBar
                objectName: "logScrollBar"
            }
        }
    }

    RowLayout {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        spacing: 12

        Button {
            id: followButton
            objectName: "followButton"
            visible: !state.following
            text: qsTr("回到底部")
            Accessible.name: qsTr("回到底部")
            onClicked: {
                state.resumeFollowing()
                page.scrollToEnd()
            }
        }
        RoundButton {
            id: clearButton
            objectName: "clearButton"
            visible: state.showClearButton
            implicitWidth: 56
            implicitHeight: 56
            highlighted: true
            text: "\u2715"
            font.pixelSize: 20
            ToolTip.visible: clearButton.hovered
            ToolTip.text: qsTr("清理")
            Accessible.name: qsTr("清理")
            onClicked: state.clear()
        }
    }

    // The level sheet. It lives on the page rather than in the shared overlay host: its rows
    // use this page's state, and a component bound to this file cannot be built elsewhere.
    Drawer {
        id: levelSheet
        objectName: "levelSheet"
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        width: parent ? parent.width : page.width
        height: 250
        modal: true
        Overlay.modal: Scrim {}
        interactive: levelSheet.opened
        background: Item {
            // Rounded top corners only: a rounded box with its lower half squared off.
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: levelSheet.Material.dialogColor
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: parent.height / 2
                color: levelSheet.Material.dialogColor
            }
        }

        ListView {
            anchors.fill: parent
            anchors.margins: 8
            model: state.levels
            clip: true
            delegate: ItemDelegate {
                id: levelRow
                required property string modelData
                objectName: "level_" + levelRow.modelData
                width: ListView.view.width
                text: levelRow.modelData.toUpperCase()
                Accessible.name: levelRow.modelData.toUpperCase()
                onClicked: levelRow.choose()

                function choose() {
                    state.setLevel(levelRow.modelData)
                    levelSheet.close()
                }

                RadioButton {
                    objectName: "radio_" + levelRow.modelData
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    checked: state.level === levelRow.modelData
                    Accessible.name: levelRow.modelData.toUpperCase()
                    onClicked: levelRow.choose()
                }
            }
        }
    }
}
