pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// "/tab/home/": who is signed in and their plan, whether the client is connected, the control
// that connects or disconnects, and the switch between the system proxy and TUN.
Page {
    id: page
    objectName: "homePage"
    title: qsTr("Orvane加速器")

    readonly property color warningColor: Appearance.warning

    HomePageState {
        id: pageState
        objectName: "pageState"
    }

    header: SysAppBar { title: qsTr("Orvane加速器") }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        // The user card, only while signed in.
        Pane {
            objectName: "userCard"
            visible: pageState.loggedIn
            Layout.fillWidth: true
            Material.elevation: 2
            padding: 14

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 10

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16

                    UserInfoItem {
                        objectName: "accountItem"
                        iconName: "user"
                        label: qsTr("账号:")
                        value: pageState.email
                        Layout.fillWidth: true
                        Layout.preferredWidth: 2
                    }
                    UserInfoItem {
                        objectName: "planItem"
                        iconName: "plan"
                        label: qsTr("套餐:")
                        value: pageState.planName
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                    }
                    UserInfoItem {
                        objectName: "expireItem"
                        iconName: "calendar"
                        label: qsTr("到期:")
                        value: pageState.expireText
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                    }
                }

                // The traffic of the active subscription, when it reports one.
                RowLayout {
                    visible: pageState.hasUsage
                    Layout.fillWidth: true
                    spacing: 12

                    ProgressBar {
                        objectName: "usageBar"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: Math.min(pageState.usage, 1)
                        Accessible.name: qsTr("流量使用")
                        Material.accent: pageState.usage > 0.9 ? page.warningColor
                                                               : page.Material.primary
                    }
                    Label {
                        objectName: "usageText"
                        text: pageState.usageText
                        textFormat: Text.PlainText
                    }
                }

                Label {
                    objectName: "warningText"
                    visible: pageState.warningText !== ""
                    text: pageState.warningText
                    textFormat: Text.PlainText
                    color: page.warningColor
                    font.bold: true
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        Item { Layout.fillHeight: true }

        Label {
            objectName: "statusText"
            text: pageState.statusText
            font.pixelSize: 20
            Layout.alignment: Qt.AlignHCenter
        }

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 200
            implicitHeight: 70

            OnButton {
                anchors.fill: parent
                visible: pageState.connecting
                         || (!pageState.disconnecting && !pageState.connected)
                busy: pageState.connecting
                onClicked: pageState.click()
            }
            OffButton {
                anchors.fill: parent
                visible: pageState.disconnecting
                         || (!pageState.connecting && pageState.connected)
                busy: pageState.disconnecting
                onClicked: pageState.click()
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8

            Label { text: qsTr("Tun模式:") }
            Switch {
                objectName: "tunSwitch"
                checked: pageState.tunIf
                Accessible.name: qsTr("Tun模式")
                onToggled: {
                    pageState.changeTun(checked)
                    // The store holds the value; the switch keeps following it.
                    checked = Qt.binding(() => pageState.tunIf)
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
