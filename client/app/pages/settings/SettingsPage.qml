import QtQuick
import Orvane

// "/tab/settings/" (placeholder until this screen is built).
PagePlaceholder {
    title: "设置"
}
