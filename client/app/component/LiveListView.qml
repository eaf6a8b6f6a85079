import QtQuick

// A list over a model that changes while it is shown (connection rows, log lines, proxy rows),
// drawn only when its rows change. Qt 6.4's ListView otherwise redraws without end:
// - it keeps a current item (row 0 unless told otherwise) and moves an invisible highlight
//   towards it at 400 px/s; when rows above it leave, the current item jumps thousands of
//   pixels and the highlight animates towards it for seconds, a frame every vsync;
// - it applies the changes of one event together: when the rows in view all leave and new rows
//   arrive at the end in the same update, the new rows take the place of the old ones and the
//   view jumps to the end of the list. Laying out before each insertion applies the removals
//   first, so the view stays where it was.
ListView {
    id: view

    currentIndex: -1
    highlightFollowsCurrentItem: false

    Connections {
        target: view.model
        ignoreUnknownSignals: true

        function onRowsAboutToBeInserted() {
            view.forceLayout()
        }
    }
}
