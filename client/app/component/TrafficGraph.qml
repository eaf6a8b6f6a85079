import QtQuick
import Orvane

// Upload and download of the last minute as two lines, scaled to the largest value in view.
Canvas {
    id: graph

    property list<real> upValues
    property list<real> downValues
    property real maximum: 1
    property color upColor: "#ef6c00"
    property color downColor: "#1e88e5"

    implicitHeight: 48
    onUpValuesChanged: requestPaint()
    onDownValuesChanged: requestPaint()
    onMaximumChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    // The grid's shade follows the theme.
    readonly property bool dark: Appearance.dark
    onDarkChanged: requestPaint()

    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("最近 60 秒的上传和下载速度")

    function drawSeries(ctx, values, colour) {
        if (values.length < 2)
            return
        const step = width / (values.length - 1)
        const top = Math.max(graph.maximum, 1)
        ctx.strokeStyle = colour
        ctx.beginPath()
        for (let i = 0; i < values.length; ++i) {
            const x = i * step
            const y = height - 1 - (height - 2) * Math.min(values[i] / top, 1)
            if (i === 0)
                ctx.moveTo(x, y)
            else
                ctx.lineTo(x, y)
        }
        ctx.stroke()
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.lineWidth = 1.5
        ctx.lineJoin = "round"
        ctx.strokeStyle = Appearance.dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.08)
        ctx.beginPath()
        ctx.moveTo(0, height - 0.5)
        ctx.lineTo(width, height - 0.5)
        ctx.stroke()
        drawSeries(ctx, graph.downValues, graph.downColor)
        drawSeries(ctx, graph.upValues, graph.upColor)
    }
}
