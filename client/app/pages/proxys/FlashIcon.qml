import QtQuick
import QtQuick.Controls.Material

// A lightning bolt, the mark of a delay test, drawn so it looks the same with every font.
Canvas {
    id: icon

    property color color: Material.foreground

    implicitWidth: 18
    implicitHeight: 18
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width
        const h = height
        ctx.fillStyle = icon.color
        ctx.beginPath()
        ctx.moveTo(w * 0.58, 0)
        ctx.lineTo(w * 0.16, h * 0.58)
        ctx.lineTo(w * 0.46, h * 0.58)
        ctx.lineTo(w * 0.38, h)
        ctx.lineTo(w * 0.84, h * 0.40)
        ctx.lineTo(w * 0.54, h * 0.40)
        ctx.closePath()
        ctx.fill()
    }
}
