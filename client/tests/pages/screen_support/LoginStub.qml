import QtQuick
import QtQuick.Controls

// Stands in for the sign-in screen.
Page {
    objectName: "loginStub"
}
