pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvane

// The application shell: the frameless window with the Material look, the router's outlet and the
// overlay service on top of every screen.
ApplicationWindow {
    id: appWindow

    title: qsTr("Orvane加速器")
    width: 900
    height: 650
    minimumWidth: 460
    minimumHeight: 600
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "transparent"

    // 浅色 / 深色, or the desktop's when following it; every screen and popup inherits it.
    Material.theme: Appearance.dark ? Material.Dark : Material.Light
    // One blue in both themes, dark enough for white text on it and light enough as text on the
    // dark page (Material's own dark shade of blue takes neither).
    Material.primary: Material.color(Material.Blue, Material.Shade600)
    Material.accent: Material.color(Material.Blue, Material.Shade600)

    WindowFrame {
        id: frame
        window: appWindow
    }

    Rectangle {
        anchors.fill: parent
        // Square when maximised: rounded corners would show the desktop at the screen's corners.
        radius: frame.maximized ? 0 : 8
        color: appWindow.Material.backgroundColor
        clip: true

        // The router exists once start-up has started the core; until then the window is empty.
        Loader {
            anchors.fill: parent
            // The outlet at depth 0 (its default).
            source: WindowManager.shellReady ? "qrc:/Orvane/app/pages/RouterView.qml" : ""
        }
    }

    OverlayHost {}

    // Over everything, so an edge resizes even where a page puts a control at it.
    WindowEdges {
        frame: frame
        z: 2000
    }

    // Closing hides the window while a signed-in main window intercepts it and a tray icon can
    // bring it back; otherwise it ends the program (WindowManager decides).
    onClosing: (close) => {
        close.accepted = false
        WindowManager.requestClose()
    }

    Component.onCompleted: {
        WindowManager.attach(appWindow)
        WindowManager.placeWindow(900, 650, 460, 600)
        // Hidden in a quiet start until the start knows whether a tray icon can bring it back.
        WindowManager.showAtStart()
    }
}
