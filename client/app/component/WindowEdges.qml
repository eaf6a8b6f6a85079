pragma ComponentBehavior: Bound
import QtQuick
import Orvane

// Grips along the edges and at the corners of the frameless window: dragging one resizes the
// window from that side, never below its minimum size. None while the window is maximised.
Item {
    id: edges

    required property WindowFrame frame
    // Thickness of an edge grip and side of a corner grip (corners are easier to hit).
    property int grip: 6
    property int corner: 12

    anchors.fill: parent
    visible: !edges.frame.maximized

    Repeater {
        // Edges first, corners last, so a corner wins where it overlaps an edge.
        model: [Qt.TopEdge, Qt.RightEdge, Qt.BottomEdge, Qt.LeftEdge,
                Qt.TopEdge | Qt.LeftEdge, Qt.TopEdge | Qt.RightEdge,
                Qt.BottomEdge | Qt.RightEdge, Qt.BottomEdge | Qt.LeftEdge]

        delegate: Item {
            id: grip

            required property int modelData
            readonly property bool atLeft: (grip.modelData & Qt.LeftEdge) !== 0
            readonly property bool atRight: (grip.modelData & Qt.RightEdge) !== 0
            readonly property bool atTop: (grip.modelData & Qt.TopEdge) !== 0
            readonly property bool atBottom: (grip.modelData & Qt.BottomEdge) !== 0
            readonly property bool isCorner: (grip.atLeft || grip.atRight)
                                             && (grip.atTop || grip.atBottom)

            objectName: "resizeGrip" + grip.modelData
            width: grip.isCorner ? edges.corner
                                 : (grip.atLeft || grip.atRight) ? edges.grip
                                                                 : edges.width - 2 * edges.corner
            height: grip.isCorner ? edges.corner
                                  : (grip.atTop || grip.atBottom) ? edges.grip
                                                                  : edges.height - 2 * edges.corner
            x: grip.atLeft ? 0 : grip.atRight ? edges.width - grip.width : edges.corner
            y: grip.atTop ? 0 : grip.atBottom ? edges.height - grip.height : edges.corner

            HoverHandler {
                cursorShape: grip.isCorner
                             ? ((grip.atTop && grip.atLeft) || (grip.atBottom && grip.atRight)
                                ? Qt.SizeFDiagCursor : Qt.SizeBDiagCursor)
                             : (grip.atLeft || grip.atRight) ? Qt.SizeHorCursor : Qt.SizeVerCursor
            }
            DragHandler {
                id: resizeHandler
                target: null
                onActiveChanged: {
                    if (resizeHandler.active)
                        edges.frame.startResize(grip.modelData,
                                                resizeHandler.centroid.scenePressPosition)
                }
            }
        }
    }
}
