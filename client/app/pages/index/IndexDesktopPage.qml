pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvane

// "/tab": the signed-in main window: the side menu on the left, beside it a page view with one
// page per menu entry, the current one showing the routed screen.
Page {
    id: page
    title: qsTr("Orvane加速器")

    IndexDesktopPageState {
        id: pageState
        objectName: "indexState"
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        AppDrawer {
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            pageController: pageState
        }

        // The page view: one page per menu entry; only the current one holds the router's
        // outlet, so one screen lives at a time.
        StackLayout {
            id: pages
            objectName: "pageView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: pageState.currentIndex

            Repeater {
                model: pageState.pageCount
                delegate: RouterView {
                    required property int index
                    depth: 1
                    active: index === pageState.currentIndex
                }
            }
        }
    }
}
