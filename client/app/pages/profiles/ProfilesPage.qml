import QtQuick
import Orvane

// "/tab/profiles/" (placeholder until this screen is built).
PagePlaceholder {
    title: "订阅"
}
