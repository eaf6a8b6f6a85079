pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// "/tab": the signed-in main window: the menu on the left, the chosen screen beside it. Closing
// the window only hides it while this page is shown and a tray icon can bring it back.
Page {
    id: page
    title: "Orvane加速器"

    IndexDesktopPageState { id: state }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Pane {
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            Material.elevation: 1
            padding: 0

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Image {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 12
                    source: "qrc:/Orvane/assets/darwer_img.png"
                    sourceSize.width: 160
                    sourceSize.height: 120
                    fillMode: Image.PreserveAspectFit
                }
                MenuSeparator { Layout.fillWidth: true }
                ListView {
                    id: menuList
                    objectName: "mainMenu"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    model: state.menu
                    delegate: ItemDelegate {
                        id: entry
                        required property string title
                        required property string path
                        required property int index
                        width: ListView.view.width
                        text: entry.title
                        highlighted: state.currentPath === "/tab" + entry.path
                        onClicked: state.open(entry.path)
                    }
                }
            }
        }

        RouterView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            depth: 1
        }
    }
}
