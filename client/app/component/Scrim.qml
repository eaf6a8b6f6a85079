import QtQuick
import Orvane

// What a modal popup lays over the page behind it: Qt's light veil on light pages, a dark one on
// dark pages (a light veil there washes the page out instead of setting the popup off).
Rectangle {
    color: Appearance.dark ? Qt.rgba(0, 0, 0, 0.6) : Qt.rgba(0.98, 0.98, 0.98, 0.6)
}
