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
    title: "Orvane加速器"

    IndexDesktopPageState { id: state }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        AppDrawer {
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            pageController: state
        }

        SwipeView {
            id: pages
            objectName: "pageView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            interactive: false
            clip: true
            currentIndex: state.currentIndex

            Repeater {
                model: state.pageCount
                delegate: Item {
                    id: slot
                    required property int index
                    // Only the current page holds the router's outlet: one screen at a time.
                    Loader {
                        anchors.fill: parent
                        active: slot.index === pages.currentIndex
                        sourceComponent: RouterView { depth: 1 }
                    }
                }
            }
        }
    }
}
