import QtQuick
import QtQuick.Controls

// Stands in for the pages around the proxies screen (start page, home page).
Page {
    objectName: "stubPage"
}
