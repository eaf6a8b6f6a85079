pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// The side menu: picture, the screens, "购买会员", and the core's speed with the last minute.
Pane {
    id: drawer

    // The main window's page controller, shared with its page view.
    required property IndexDesktopPageState pageController

    implicitWidth: 200
    padding: 0
    Material.elevation: 1

    AppDrawerState {
        id: pageState
        pageController: drawer.pageController
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Image {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            Layout.preferredWidth: 160
            Layout.preferredHeight: 120
            source: "qrc:/Orvane/assets/darwer_img.png"
            sourceSize.width: 160
            sourceSize.height: 120
            fillMode: Image.PreserveAspectFit
            Accessible.ignored: true
        }
        MenuSeparator { Layout.fillWidth: true }

        ListView {
            id: menuList
            objectName: "mainMenu"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: pageState.menu
            currentIndex: pageState.currentIndex
            delegate: ItemDelegate {
                id: entry
                required property string title
                required property string iconName
                required property int index
                // The menu's titles are the untranslated texts; shown in the language chosen.
                readonly property string shownTitle: qsTranslate("MainMenu", entry.title)
                objectName: "menu_" + entry.title
                width: ListView.view.width
                text: entry.shownTitle
                highlighted: entry.index === pageState.currentIndex
                Accessible.name: entry.shownTitle
                contentItem: RowLayout {
                    spacing: 14
                    MenuIcon {
                        name: entry.iconName
                        color: entry.highlighted ? entry.Material.accentColor : entry.Material.foreground
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                    }
                    Label {
                        text: entry.shownTitle
                        color: entry.highlighted ? entry.Material.accentColor : entry.Material.foreground
                        Layout.fillWidth: true
                    }
                }
                onClicked: pageState.select(entry.index)
            }
        }

        Button {
            objectName: "buyButton"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            text: qsTr("购买会员")
            font.bold: true
            highlighted: true
            // A green white text reads on, in both themes.
            Material.accent: Material.color(Material.Green, Material.Shade700)
            Material.foreground: "white"
            Accessible.name: qsTr("购买会员")
            onClicked: pageState.openWebsite()
        }

        Label {
            objectName: "speedLabel"
            Layout.fillWidth: true
            Layout.topMargin: 6
            horizontalAlignment: Text.AlignHCenter
            text: pageState.speedText
            textFormat: Text.PlainText
            opacity: pageState.trafficLive ? 1 : 0.6
            Accessible.name: qsTr("当前速度 %1").arg(pageState.speedText)
        }

        TrafficGraph {
            objectName: "trafficGraph"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 12
            Layout.preferredHeight: 48
            upValues: pageState.upHistory
            downValues: pageState.downHistory
            maximum: pageState.historyMax
        }
    }
}
