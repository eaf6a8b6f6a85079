import QtQuick
import QtQuick.Controls.Material

// Line icons, drawn at any size in the given colour: the side menu's "house", "cloud", "list",
// "link", "code" and "settings", and the home screen's "takeoff", "landing", "user", "plan" and
// "calendar". Drawn rather than loaded: no icon font or SVG support needed.
Canvas {
    id: icon

    property string name
    property color color: Material.foreground

    implicitWidth: 20
    implicitHeight: 20
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const s = Math.min(width, height) / 24
        ctx.scale(s, s)
        ctx.strokeStyle = icon.color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        switch (icon.name) {
        case "house":
            ctx.moveTo(3, 11); ctx.lineTo(12, 3); ctx.lineTo(21, 11)
            ctx.moveTo(5, 10); ctx.lineTo(5, 21); ctx.lineTo(19, 21); ctx.lineTo(19, 10)
            ctx.moveTo(10, 21); ctx.lineTo(10, 15); ctx.lineTo(14, 15); ctx.lineTo(14, 21)
            break
        case "cloud":
            ctx.moveTo(7, 19); ctx.lineTo(18, 19)
            ctx.arc(18, 15, 4, Math.PI / 2, -Math.PI / 2, true)
            ctx.arc(12, 10, 5.5, -0.2, Math.PI + 0.4, true)
            ctx.arc(7, 15, 4, -Math.PI / 2, Math.PI / 2, true)
            break
        case "list":
            for (let y = 6; y <= 18; y += 6) {
                ctx.moveTo(4, y); ctx.lineTo(5, y)
                ctx.moveTo(9, y); ctx.lineTo(20, y)
            }
            break
        case "link":
            ctx.moveTo(10, 14); ctx.lineTo(14, 10)
            ctx.moveTo(11, 7); ctx.lineTo(13, 5); ctx.arc(16.5, 7.5, 3.5, -Math.PI * 0.75, Math.PI * 0.25)
            ctx.lineTo(17, 13)
            ctx.moveTo(13, 17); ctx.lineTo(11, 19); ctx.arc(7.5, 16.5, 3.5, Math.PI * 0.25, Math.PI * 1.25)
            ctx.lineTo(7, 11)
            break
        case "takeoff":
            ctx.moveTo(3, 21); ctx.lineTo(21, 21)
            ctx.moveTo(4, 16); ctx.lineTo(20, 8)
            ctx.moveTo(10, 8); ctx.lineTo(14, 16)
            ctx.moveTo(4, 16); ctx.lineTo(3, 12)
            break
        case "landing":
            ctx.moveTo(3, 21); ctx.lineTo(21, 21)
            ctx.moveTo(4, 8); ctx.lineTo(20, 16)
            ctx.moveTo(14, 8); ctx.lineTo(10, 16)
            ctx.moveTo(4, 8); ctx.lineTo(3, 4)
            break
        case "user":
            ctx.moveTo(16, 8); ctx.arc(12, 8, 4, 0, Math.PI * 2)
            ctx.moveTo(4, 21); ctx.arc(12, 21, 8, Math.PI, 0)
            break
        case "plan":
            ctx.moveTo(3, 12); ctx.lineTo(12, 3); ctx.lineTo(21, 3); ctx.lineTo(21, 12)
            ctx.lineTo(12, 21); ctx.closePath()
            ctx.moveTo(17.5, 7.5); ctx.arc(16, 7.5, 1.5, 0, Math.PI * 2)
            break
        case "calendar":
            ctx.rect(3, 5, 18, 16)
            ctx.moveTo(3, 10); ctx.lineTo(21, 10)
            ctx.moveTo(8, 3); ctx.lineTo(8, 7)
            ctx.moveTo(16, 3); ctx.lineTo(16, 7)
            break
        case "code":
            ctx.moveTo(8, 7); ctx.lineTo(3, 12); ctx.lineTo(8, 17)
            ctx.moveTo(16, 7); ctx.lineTo(21, 12); ctx.lineTo(16, 17)
            ctx.moveTo(14, 5); ctx.lineTo(10, 19)
            break
        case "settings":
            ctx.arc(12, 12, 3, 0, Math.PI * 2)
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                ctx.moveTo(12 + Math.cos(a) * 6, 12 + Math.sin(a) * 6)
                ctx.lineTo(12 + Math.cos(a) * 9, 12 + Math.sin(a) * 9)
            }
            ctx.moveTo(18, 12); ctx.arc(12, 12, 6, 0, Math.PI * 2)
            break
        }
        ctx.stroke()
    }
}
