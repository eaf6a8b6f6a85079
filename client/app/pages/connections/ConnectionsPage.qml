import QtQuick
import Orvane

// "/tab/connections/" (placeholder until this screen is built).
PagePlaceholder {
    title: "连接"
}
