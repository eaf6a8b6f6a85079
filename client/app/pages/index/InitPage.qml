pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Orvane

// "/": the start-up checks. Shows the download screen while Country.mmdb is fetched, else the
// outlet of its child route (empty at "/", the error screen at "/error").
Page {
    id: page
    title: qsTr("Orvane加速器")

    InitPageState { id: state }

    LoadingWidget {
        anchors.fill: parent
        visible: state.downloading
        value: state.progress
    }

    RouterView {
        anchors.fill: parent
        visible: !state.downloading
        depth: 1
    }
}
