import QtQuick
import QtQuick.Controls

// Stands in for the pages outside the account screens (start page, main window, home page).
Page {
    objectName: "stubPage"
}
