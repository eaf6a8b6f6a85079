pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// "/tab/connections/": the live connections of the core, one row each, with their rates; a
// click on a row shows its details, from where it can be closed.
Page {
    id: page
    objectName: "connectionsPage"
    title: qsTr("连接")
    // The header row slides sideways with the table; nothing of it may show beside the page.
    clip: true

    // Width classes of the columns: small is 0.8 and large 2 times the medium width; the
    // table is at least 1500 px wide (3 large + 3 medium + 5 small = 13 medium widths).
    readonly property real tableWidth: Math.max(1500, page.width)
    readonly property real medium: page.tableWidth / 13
    readonly property var columns: [
        {title: qsTr("域名"), role: "host", width: 2},
        {title: qsTr("网络"), role: "network", width: 0.8},
        {title: qsTr("类型"), role: "type", width: 1},
        {title: qsTr("节点链"), role: "chains", width: 2},
        {title: qsTr("规则"), role: "rule", width: 2},
        {title: qsTr("进程"), role: "process", width: 0.8},
        {title: qsTr("速率"), role: "speed", width: 1},
        {title: qsTr("上传"), role: "upload", width: 0.8},
        {title: qsTr("下载"), role: "download", width: 0.8},
        {title: qsTr("来源IP"), role: "sourceIP", width: 0.8},
        {title: qsTr("连接时间"), role: "time", width: 1}
    ]

    ConnectionsPageState {
        id: state
        objectName: "pageState"
    }

    header: SysAppBar {
        title: state.title

        TextField {
            id: filterField
            objectName: "filterField"
            width: 220
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            placeholderText: qsTr("筛选域名、规则、节点或进程")
            placeholderTextColor: Appearance.muted
            Accessible.name: qsTr("筛选连接")
            selectByMouse: true
            onTextChanged: state.filter = filterField.text
        }
        ToolButton {
            id: pauseButton
            objectName: "pauseButton"
            text: state.paused ? qsTr("继续") : qsTr("暂停")
            checkable: true
            checked: state.paused
            ToolTip.visible: pauseButton.hovered
            ToolTip.text: state.paused ? qsTr("继续刷新") : qsTr("暂停刷新")
            Accessible.name: pauseButton.ToolTip.text
            onToggled: state.paused = pauseButton.checked
        }
    }

    // The fixed header row: above the list, moved sideways with it. (Not the list's own header:
    // Qt 6.4's ListView builds that outside this file's context, which a bound component
    // refuses.)
    Rectangle {
        id: tableHeader
        objectName: "tableHeader"
        x: -table.contentX
        z: 2
        width: page.tableWidth
        height: 40
        color: page.Material.background

        Row {
            anchors.fill: parent
            Repeater {
                model: page.columns
                delegate: Label {
                    required property var modelData
                    width: page.medium * modelData.width
                    height: 40
                    leftPadding: 6
                    rightPadding: 6
                    text: modelData.title
                    font.bold: true
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: page.Material.dividerColor
        }
    }

    LiveListView {
        id: table
        objectName: "connectionsTable"
        Accessible.role: Accessible.List
        Accessible.name: qsTr("连接列表")
        anchors.fill: parent
        anchors.topMargin: tableHeader.height
        clip: true
        model: state.model
        contentWidth: page.tableWidth
        flickableDirection: Flickable.HorizontalAndVerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        // Connections leaving above the visible rows move the list's start; it follows at once
        // (an animated return to the bounds every second would redraw the window all the time).
        rebound: Transition {}
        // No rows built ahead of the view: the snapshots replace the rows in view every second,
        // and the rows ahead would be built again in a frame of their own each time. Plain rows
        // are quick to build as they scroll in.
        cacheBuffer: 0
        // Rows are not pooled for reuse: a pooled row stays in the accessibility tree, so a
        // screen reader would go on finding connections that have closed.
        onContentYChanged: state.scrolled(table.contentY)

        // A plain row, not an ItemDelegate: rows move under a resting pointer every second, and
        // the Material ripple's hover animations would keep the window redrawing.
        delegate: Rectangle {
            id: row

            required property int index
            required property string connectionId
            required property string host
            required property string network
            required property string type
            required property string chains
            required property string rule
            required property string process
            required property string speed
            required property string upload
            required property string download
            required property string sourceIP
            required property string time

            function open() {
                state.detail(row.index)
                detailDialog.open()
            }

            objectName: "connectionRow"
            width: page.tableWidth
            height: 48
            color: rowMouse.containsMouse ? page.Material.rippleColor : "transparent"
            Accessible.role: Accessible.Button
            Accessible.name: row.host
            Accessible.onPressAction: row.open()

            MouseArea {
                id: rowMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: row.open()
            }

            Row {
                Cell { text: row.host; width: page.medium * 2 }
                Cell { text: row.network; width: page.medium * 0.8 }
                Cell { text: row.type; width: page.medium * 1 }
                Cell { text: row.chains; width: page.medium * 2 }
                Cell { text: row.rule; width: page.medium * 2 }
                Cell { text: row.process; width: page.medium * 0.8 }
                Cell {
                    objectName: "speedCell"
                    text: row.speed
                    width: page.medium
                    font.pixelSize: 12
                    elide: Text.ElideNone
                }
                Cell { text: row.upload; width: page.medium * 0.8 }
                Cell { text: row.download; width: page.medium * 0.8 }
                Cell { text: row.sourceIP; width: page.medium * 0.8 }
                Cell { text: row.time; width: page.medium * 1 }
            }
        }

        ScrollBar.vertical: ScrollBar {
            objectName: "verticalBar"
            policy: ScrollBar.AlwaysOn
        }
        ScrollBar.horizontal: ScrollBar {
            objectName: "horizontalBar"
            policy: ScrollBar.AlwaysOn
        }
    }

    // One cell: plain text on one line, cut with an ellipsis (the rate may hold two lines).
    component Cell: Label {
        height: 48
        leftPadding: 6
        rightPadding: 6
        font.pixelSize: 13
        textFormat: Text.PlainText
        elide: Text.ElideRight
        clip: true
        verticalAlignment: Text.AlignVCenter
    }

    RoundButton {
        id: closeAllButton
        objectName: "closeAllButton"
        visible: state.showCloseAllButton
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        width: 56
        height: 56
        highlighted: true
        text: "\u2715"
        font.pixelSize: 20
        ToolTip.visible: closeAllButton.hovered
        ToolTip.text: state.closeAllTip
        Accessible.name: state.closeAllTip
        onClicked: state.closeAll()
    }

    Dialog {
        id: detailDialog
        objectName: "detailDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.max(360, Math.min(640, page.width - 64))
        height: Math.min(implicitHeight, page.height - 32)
        modal: true
        Overlay.modal: Scrim {}
        title: qsTr("连接信息")

        ScrollView {
            anchors.fill: parent
            contentWidth: availableWidth
            clip: true

            GridLayout {
                width: parent.width
                columns: 2
                columnSpacing: 12
                rowSpacing: 6

                Repeater {
                    model: state.detailRows
                    delegate: RowLayout {
                        id: detailRow
                        required property var modelData
                        Layout.columnSpan: 2
                        Layout.fillWidth: true
                        spacing: 12
                        Label {
                            Layout.preferredWidth: 1
                            Layout.fillWidth: true
                            text: detailRow.modelData.label
                            font.bold: true
                        }
                        Label {
                            objectName: "detailValue"
                            Layout.preferredWidth: 6
                            Layout.fillWidth: true
                            text: detailRow.modelData.value
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                        }
                    }
                }
                RowLayout {
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                    spacing: 12
                    Label {
                        Layout.preferredWidth: 1
                        Layout.fillWidth: true
                        text: qsTr("状态")
                        font.bold: true
                    }
                    Label {
                        objectName: "detailStatus"
                        Layout.preferredWidth: 6
                        Layout.fillWidth: true
                        text: state.detailAlive ? qsTr("连接中") : qsTr("已断开")
                        color: state.detailAlive ? Appearance.good : Appearance.error
                    }
                }
            }
        }

        footer: DialogButtonBox {
            Button {
                objectName: "detailCancel"
                text: qsTr("取消")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
                onClicked: detailDialog.close()
            }
            Button {
                objectName: "detailClose"
                text: qsTr("断开连接")
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole // qmllint disable type
                onClicked: {
                    state.closeDetailConnection()
                    detailDialog.close()
                }
            }
        }
    }
}
